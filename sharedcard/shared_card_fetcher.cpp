/*
 * Turns a card link into one GET and its reply into either a card or a thrown
 * SharedCardFetchError. card builds the request on the address from requestURL, then sorts the
 * reply: transport errors first, then status codes that are not HTTP, then refusals, which
 * forStatus translates. Only a 2xx reply yields image bytes and perhaps a sender.
 */
#include "shared_card_fetcher.h"

#include <utility>

namespace pandrel::sharedcard {

// The argument is ignored because the enum has one value. A new reader needs its own text here and
// in sharedCardReader, which is the inverse.
std::string_view rawValue(SharedCardReader) { return "app"; }

std::optional<SharedCardReader> sharedCardReader(std::string_view raw) {
  if (raw == "app") return SharedCardReader::app;
  return std::nullopt;
}

SharedCardUnavailableReason SharedCardUnavailableReason::forStatus(int status) {
  switch (status) {
    case 404: return {Kind::notFound, 0};
    case 409: return {Kind::stillUploading, 0};
    case 410: return {Kind::expired, 0};
    case 429: return {Kind::rateLimited, 0};
    // Other codes keep their number, so 500 and 503 stay distinguishable; the named kinds carry 0.
    default: return server(status);
  }
}

SharedCardFetchError SharedCardFetchError::unavailable(SharedCardUnavailableReason reason) {
  SharedCardFetchError error(Kind::unavailable, "the shared card is unavailable");
  error.reason = reason;
  return error;
}

SharedCardFetchError SharedCardFetchError::transport(connect::HTTPError transportError) {
  SharedCardFetchError error(Kind::transport, "the shared card could not be fetched: " + transportError.message);
  // The move comes after the message was read for the exception text above.
  error.transportError = std::move(transportError);
  return error;
}

SharedCardFetchError SharedCardFetchError::invalidResponse() {
  return SharedCardFetchError(Kind::invalidResponse, "the shared card's reply was not HTTP");
}

SharedCardFetcher::SharedCardFetcher(std::shared_ptr<connect::HTTPClient> session, SharedCardReader reader)
    : session_(std::move(session)), reader_(reader) {}

std::string SharedCardFetcher::requestURL(const account::SharedCardLink& link) {
  std::string address = link.imageURL();
  // A link without a host gives an empty string, which counts as not loopback and so gets https.
  const std::string host = link.origin.host() ? core::asciiLowercase(*link.origin.host()) : std::string();
  const bool loopback = host == "localhost" || host == "127.0.0.1";
  constexpr std::string_view plain = "http://";
  if (!loopback && address.compare(0, plain.size(), plain) == 0) address = "https://" + address.substr(plain.size());
  return address;
}

FetchedSharedCard SharedCardFetcher::card(const account::SharedCardLink& link, std::stop_token stop) const {
  connect::HTTPRequest request;
  request.url = requestURL(link);
  request.method = "GET";
  request.timeout = kTimeout;
  request.maxResponseBytes = 8 * 1024 * 1024;  // a card image is at most a few megabytes
  // Always from the network: nothing of a card is kept in a local cache.
  request.headers["Cache-Control"] = {"no-cache"};
  request.headers[std::string(kSharedCardReaderHeaderField)] = {std::string(rawValue(reader_))};

  connect::HTTPResponse reply = session_->perform(request, std::move(stop));
  // Tested before the status, because a failed transfer need not have a meaningful one.
  if (reply.error) throw SharedCardFetchError::transport(std::move(*reply.error));
  if (reply.statusCode < 100) throw SharedCardFetchError::invalidResponse();
  if (reply.statusCode < 200 || reply.statusCode > 299) {
    throw SharedCardFetchError::unavailable(SharedCardUnavailableReason::forStatus(reply.statusCode));
  }
  FetchedSharedCard card;
  card.imageData = std::move(reply.body);
  // senderName stays empty when the header is absent or cannot be decoded; neither case fails the
  // fetch.
  if (auto sender = connect::headerValue(reply.headers, "X-Pandrel-Sender")) card.senderName = core::percentDecode(*sender);
  return card;
}

}  // namespace pandrel::sharedcard
