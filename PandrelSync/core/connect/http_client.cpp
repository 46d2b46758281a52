/*
 * Supplies the transport-independent parts of the HTTP client interface: a fallback for streaming,
 * the text forms of an HTTPError, and header lookup without regard to case. The fallback lets
 * perform() finish, then hands the stored response out one event per next() call, with a step
 * counter marking the position. The whole body is therefore in memory before the first event can
 * be read.
 */
#include "core/connect/http_client.h"

#include <cctype>
#include <cstdint>
#include <utility>

namespace pandrel::connect {
namespace {

// Replays a finished response as stream events.
class BufferedBodyStream final : public HTTPBodyStream {
 public:
  explicit BufferedBodyStream(HTTPResponse response) : response_(std::move(response)) {}

  HTTPStreamEvent next() override {
    HTTPStreamEvent event;
    if (response_.error && (step_ == 0 || response_.statusCode == 0)) {
      event.kind = HTTPStreamEvent::Kind::failed;
      event.error = response_.error;
      step_ = 3;
      return event;
    }
    switch (step_) {
      case 0:
        step_ = 1;
        event.kind = HTTPStreamEvent::Kind::head;
        event.statusCode = response_.statusCode;
        event.headers = response_.headers;
        return event;
      case 1:
        // The step moves on before the body is moved out, so the emptied string is never read
        // again. A 200 response with body "abc" and no error gives head, data "abc", end, and then
        // end on each further call.
        step_ = 2;
        // An empty body produces no data event: the same call falls through to the closing event,
        // so readers see the head followed directly by the end.
        if (!response_.body.empty()) {
          event.kind = HTTPStreamEvent::Kind::data;
          event.data = std::move(response_.body);
          return event;
        }
        [[fallthrough]];
      default:
        // Staying at step 2 brings later calls back here, which is what repeats the closing event.
        step_ = 2;
        if (response_.error) {
          event.kind = HTTPStreamEvent::Kind::failed;
          event.error = response_.error;
        } else {
          event.kind = HTTPStreamEvent::Kind::end;
        }
        return event;
    }
  }

 private:
  HTTPResponse response_;
  int step_ = 0;
};

}  // namespace

std::unique_ptr<HTTPBodyStream> HTTPClient::openStream(const HTTPRequest& request, std::stop_token stop) {
  // perform() runs to completion before the stream object exists, so this call blocks for the
  // whole transfer. The stop token goes to perform() alone; a stop requested after it returns does
  // not change the replay.
  return std::make_unique<BufferedBodyStream>(perform(request, std::move(stop)));
}

std::string_view httpErrorCodeName(HTTPError::Code code) {
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // code. The return after the switch covers a number cast to Code that matches no enumerator.
  switch (code) {
    case HTTPError::Code::unknown: return "unknown";
    case HTTPError::Code::cancelled: return "cancelled";
    case HTTPError::Code::badURL: return "badURL";
    case HTTPError::Code::timedOut: return "timedOut";
    case HTTPError::Code::unsupportedURL: return "unsupportedURL";
    case HTTPError::Code::cannotFindHost: return "cannotFindHost";
    case HTTPError::Code::cannotConnectToHost: return "cannotConnectToHost";
    case HTTPError::Code::networkConnectionLost: return "networkConnectionLost";
    case HTTPError::Code::dnsLookupFailed: return "dnsLookupFailed";
    case HTTPError::Code::badServerResponse: return "badServerResponse";
    case HTTPError::Code::cannotDecodeContentData: return "cannotDecodeContentData";
    case HTTPError::Code::cannotParseResponse: return "cannotParseResponse";
    case HTTPError::Code::dataLengthExceedsMaximum: return "dataLengthExceedsMaximum";
    case HTTPError::Code::secureConnectionFailed: return "secureConnectionFailed";
  }
  return "unknown";
}

core::BridgedError HTTPError::bridged() const {
  core::BridgedError form;
  form.domain = std::string(core::kURLErrorDomain);
  // The enumerators already hold the numbers of the URL error domain, so a cast is enough:
  // timedOut becomes -1001. The transport's own `message` is not carried over; the description
  // depends on the code alone.
  form.code = static_cast<std::int64_t>(code);
  switch (code) {
    case Code::cancelled: form.description = "cancelled"; break;
    case Code::badURL: form.description = "bad URL"; break;
    case Code::timedOut: form.description = "The request timed out."; break;
    case Code::unsupportedURL: form.description = "unsupported URL"; break;
    case Code::cannotFindHost: form.description = "A server with the specified hostname could not be found."; break;
    case Code::cannotConnectToHost: form.description = "Could not connect to the server."; break;
    case Code::networkConnectionLost: form.description = "The network connection was lost."; break;
    case Code::dnsLookupFailed: form.description = "The host name could not be looked up."; break;
    case Code::badServerResponse: form.description = "The server returned a bad response."; break;
    case Code::cannotDecodeContentData: form.description = "The response's content could not be decoded."; break;
    case Code::cannotParseResponse: form.description = "The response could not be parsed."; break;
    case Code::dataLengthExceedsMaximum:
      form.description = "The requested resource exceeds the maximum size allowed.";
      break;
    case Code::secureConnectionFailed:
      form.description = "A TLS error caused the secure connection to fail.";
      break;
    case Code::unknown: form.description = "The operation couldn't be completed."; break;
  }
  if (!failingURL.empty()) form.failingURL = failingURL;
  return form;
}

std::string lowerCaseHeaderName(std::string_view name) {
  std::string out(name);
  // tolower is undefined for negative values other than EOF, and a plain char may be negative for
  // bytes from 0x80 up, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
  const std::string wanted = lowerCaseHeaderName(name);
  for (const auto& [key, values] : headers) {
    // Keys are lowered too, so the map may hold any spelling. A key without values is passed over
    // and the search goes on; of several values only the first is returned.
    if (lowerCaseHeaderName(key) == wanted && !values.empty()) return values.front();
  }
  return std::nullopt;
}

}  // namespace pandrel::connect
