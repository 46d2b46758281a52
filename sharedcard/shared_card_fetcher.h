#pragma once

// Fetching a shared card: one GET of the card's image address ("<origin>/c/<id>/blob") that names
// the reader in "X-Pandrel-Reader", giving the image bytes (unchecked) and the sender's name from
// the percent-encoded "X-Pandrel-Sender". A refused card comes back as a typed reason; nothing is
// retried.
//
// The link reader accepts plain http for every accepted host, which would let anyone on the way
// read and change a card's picture and sender. The fetch therefore speaks plain http only to
// "localhost" and "127.0.0.1" (the stand-in service and local runs) and https to every other host.

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/shared_card_link.h"
#include "core/connect/http_client.h"

namespace pandrel::sharedcard {

// Who reads the card, sent as "X-Pandrel-Reader".
enum class SharedCardReader { app };

inline constexpr std::string_view kSharedCardReaderHeaderField = "X-Pandrel-Reader";
// "app"
std::string_view rawValue(SharedCardReader reader);
// The reader named by `raw`; "app" only.
std::optional<SharedCardReader> sharedCardReader(std::string_view raw);

struct FetchedSharedCard {
  std::string imageData;
  std::optional<std::string> senderName;
};

// Why the service would not hand out a card.
struct SharedCardUnavailableReason {
  enum class Kind { server, notFound, stillUploading, expired, rateLimited };
  Kind kind = Kind::server;
  int status = 0;  // the HTTP status, for `server` only

  static SharedCardUnavailableReason server(int status) { return {Kind::server, status}; }
  static SharedCardUnavailableReason forStatus(int status);

  friend bool operator==(const SharedCardUnavailableReason& a, const SharedCardUnavailableReason& b) {
    return a.kind == b.kind && (a.kind != Kind::server || a.status == b.status);
  }
};

// Every failure of a fetch.
class SharedCardFetchError : public std::runtime_error {
 public:
  enum class Kind { unavailable, transport, invalidResponse };

  static SharedCardFetchError unavailable(SharedCardUnavailableReason reason);
  static SharedCardFetchError transport(connect::HTTPError error);
  static SharedCardFetchError invalidResponse();

  Kind kind;
  SharedCardUnavailableReason reason;   // for `unavailable`
  connect::HTTPError transportError;    // for `transport`

 private:
  SharedCardFetchError(Kind kind, std::string what) : std::runtime_error(std::move(what)), kind(kind) {}
};

class SharedCardFetcher {
 public:
  // The request's whole-transfer limit.
  static constexpr std::chrono::milliseconds kTimeout{60000};

  // `session` is the URL session the request goes through (a CurlHTTPClient); not null.
  explicit SharedCardFetcher(std::shared_ptr<connect::HTTPClient> session, SharedCardReader reader = SharedCardReader::app);

  // Fetches the card behind `link`. Blocks the calling thread; a stop request ends the transfer
  // with `transport` (cancelled). Throws SharedCardFetchError for every failure.
  FetchedSharedCard card(const account::SharedCardLink& link, std::stop_token stop = {}) const;

  // The address the card's image is fetched from: the link's image address, with http kept only
  // for loopback hosts and turned into https for every other host.
  static std::string requestURL(const account::SharedCardLink& link);

  SharedCardReader reader() const { return reader_; }

 private:
  std::shared_ptr<connect::HTTPClient> session_;
  SharedCardReader reader_;
};

}  // namespace pandrel::sharedcard
