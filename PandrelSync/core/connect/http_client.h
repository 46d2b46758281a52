#pragma once

// The HTTP client interface the Connect client sends its calls through, with the request and
// response records. Implementations: CurlHTTPClient (libcurl) and, in tests, recording fakes.
//
// A transfer never throws: a failure below HTTP (cancelled, timed out, no connection) is reported
// in the response's `error`. Response header names are lower case.

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_bridge.h"
#include "runtime/rpc.h"

namespace pandrel::connect {

// Header name to its values, as in RPC calls.
using HTTPHeaders = rpc::Headers;

// The response body limit of a request that names none.
inline constexpr std::size_t kDefaultMaxResponseBytes = 64 * 1024 * 1024;

struct HTTPRequest {
  std::string url;
  std::string method = "POST";
  HTTPHeaders headers;
  std::string body;
  // A file sent as the body in place of `body`: read as it is sent, never held in memory, and
  // announced with its size as it is when the transfer starts. A file that cannot be opened fails
  // the transfer (HTTPError::Code::unknown) before anything is sent. Clients that cannot stream
  // report the same failure.
  std::optional<std::filesystem::path> bodyFile;
  // Limit for the whole transfer; none means the client's default.
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that moves no byte for this long fails as timed out; none means the client's
  // default (CurlHTTPClientOptions::idleTimeout).
  std::optional<std::chrono::milliseconds> idleTimeout;
  // Largest response body the transfer reads, counted as the client hands it over (after any
  // content decoding the client does itself), for perform() and openStream() alike. A longer body
  // ends the transfer as soon as the count passes the limit, with dataLengthExceedsMaximum; status
  // and headers are kept. Every request has a limit: a compressed answer can inflate without bound.
  std::size_t maxResponseBytes = kDefaultMaxResponseBytes;
};

// A failure below HTTP: the exchange did not complete. Named and numbered as the URL loading
// system names its errors (domain core::kURLErrorDomain), so retry policies, failure reports and
// logs read the same codes whatever the transport. CurlHTTPClient maps libcurl's results onto these
// codes in one table (curl_http_client.h). Stored as the underlying error of an rpc::ConnectError.
struct HTTPError final : core::BridgeableError {
  enum class Code : int {
    unknown = -1,                   // any other failure (a local write error, out of memory)
    cancelled = -999,               // the caller's stop token asked to stop
    badURL = -1000,                 // the URL could not be parsed
    timedOut = -1001,               // the connect or transfer time limit passed
    unsupportedURL = -1002,         // a scheme the transport does not speak
    cannotFindHost = -1003,         // the host name does not resolve
    cannotConnectToHost = -1004,    // no connection could be made (refused, unreachable)
    networkConnectionLost = -1005,  // the connection dropped while sending or receiving
    dnsLookupFailed = -1006,        // name resolution itself failed (of a proxy, for instance)
    badServerResponse = -1011,      // the server's reply was not valid HTTP
    cannotDecodeContentData = -1016,  // the body's content encoding (gzip, deflate) did not decode
    cannotParseResponse = -1017,    // a reply arrived but lacks what the caller needs of it
    dataLengthExceedsMaximum = -1103,  // the body is longer than the request allows
    secureConnectionFailed = -1200, // the TLS handshake or the server's certificate failed
  };

  HTTPError() = default;
  HTTPError(Code code, std::string message, std::string failingURL = {})
      : code(code), message(std::move(message)), failingURL(std::move(failingURL)) {}

  Code code = Code::unknown;
  // What the transport said (libcurl's error text); may name the host, never credentials.
  std::string message;
  // The request's URL, when known.
  std::string failingURL;
  // The error a layer inside the transport raised when that is why the exchange failed (an
  // authorised transport's token or client error); the call's ConnectError then carries it as
  // its underlying error in place of this HTTPError. Empty for failures of the transfer itself.
  std::exception_ptr underlyingError;

  // Domain core::kURLErrorDomain, the numeric code, the code's standard sentence as description,
  // failingURL when set.
  core::BridgedError bridged() const override;
};

// "timedOut" for HTTPError::Code::timedOut.
std::string_view httpErrorCodeName(HTTPError::Code code);

struct HTTPResponse {
  int statusCode = 0;
  HTTPHeaders headers;
  std::string body;
  // Set when the transfer failed below HTTP; statusCode, headers and body are then whatever had
  // arrived (often nothing).
  std::optional<HTTPError> error;
};

// One event of a response read as it arrives: the head once, then body data, then the end or a
// failure. A failure may come before the head.
struct HTTPStreamEvent {
  enum class Kind { head, data, end, failed };
  Kind kind = Kind::end;
  int statusCode = 0;    // head
  HTTPHeaders headers;   // head
  std::string data;      // data
  std::optional<HTTPError> error;  // failed
};

// A response being read. After `end` or `failed`, next() keeps returning that last event.
class HTTPBodyStream {
 public:
  virtual ~HTTPBodyStream() = default;
  // Blocks until the next event.
  virtual HTTPStreamEvent next() = 0;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends the request and reads the whole response. Blocks the calling thread; a stop request
  // on `stop` cancels the transfer promptly. Thread-safe: calls may run in parallel.
  virtual HTTPResponse perform(const HTTPRequest& request, std::stop_token stop) = 0;

  // Sends the request and returns the response as a stream of events. The default reads the
  // whole response with perform() and replays it; CurlHTTPClient delivers data as it arrives.
  virtual std::unique_ptr<HTTPBodyStream> openStream(const HTTPRequest& request, std::stop_token stop);
};

// Lower-cases an ASCII header name.
std::string lowerCaseHeaderName(std::string_view name);

// The first value of a header, matched without regard to case; nullopt when absent.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

}  // namespace pandrel::connect
