#pragma once

// The HTTP client interface the Connect client sends its calls through, with the request and
// response records. Implementations: CurlHTTPClient (libcurl) and, in tests, recording fakes.
//
// A transfer never throws: a failure below HTTP (cancelled, timed out, no connection) is reported
// in the response's `error`. Response header names are lower case.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/rpc.h"

namespace pandrel::connect {

// Header name to its values, as in RPC calls.
using HTTPHeaders = rpc::Headers;

struct HTTPRequest {
  std::string url;
  std::string method = "POST";
  HTTPHeaders headers;
  std::string body;
  // Limit for the whole transfer; none means the client's default.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HTTPError {
  enum class Kind {
    cancelled,         // the caller's stop token asked to stop
    timedOut,          // the transfer's time limit passed
    connectionFailed,  // no connection could be made (refused, unresolvable host, TLS failure)
    other,             // any other transport failure (connection dropped, malformed reply)
  };
  Kind kind = Kind::other;
  std::string message;
};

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
