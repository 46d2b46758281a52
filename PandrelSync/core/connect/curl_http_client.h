#pragma once

// HTTPClient over libcurl: HTTP/1.1 and HTTP/2 (over TLS when the server offers it), time-outs,
// gzip/deflate response decoding, request bodies streamed from files, a bound on the transfers to
// one host, and cancellation through a std::stop_token that reaches the transfer (its progress
// callback aborts it, and a waiting transfer is woken at once).
//
// Answers are untrusted: a transfer speaks http and https only (a URL of any other scheme, also in
// a redirect, fails as unsupportedURL before anything is read or written), and the request's
// maxResponseBytes is checked on the decoded body as it arrives, so no encoded answer inflates
// past it. A callback that throws (out of memory) ends the transfer; the exception is thrown from
// perform() or next() once libcurl has returned, never through libcurl.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/connect/http_client.h"

namespace pandrel::connect {

struct CurlHTTPClientOptions {
  // Time allowed to establish a connection.
  std::chrono::milliseconds connectTimeout{10000};
  // Whole-transfer limit when a request names none; zero means no limit.
  std::chrono::milliseconds defaultTimeout{60000};
  // A transfer that moves no byte for this long fails as timed out; zero means no such limit.
  // libcurl counts it in whole seconds (rounded up).
  std::chrono::milliseconds idleTimeout{0};
  // Let libcurl decode response bodies: "gzip, deflate" is asked for (libcurl also decodes brotli
  // and zstd when a server sends them anyway). The body is then reported decoded and without its
  // "content-encoding" and "content-length" headers, so callers see plain data.
  bool decodeContentEncoding = true;
  // At most this many transfers to one host (scheme, host and port) run at once; a further one
  // waits for a free place (its stop token ends the wait). Zero means no limit. Every transfer has
  // a connection of its own, so this bounds the connections per host.
  std::size_t maxConnectionsPerHost = 0;
  std::string userAgent = "Pandrel";
};

class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(CurlHTTPClientOptions options = {});

  HTTPResponse perform(const HTTPRequest& request, std::stop_token stop) override;
  std::unique_ptr<HTTPBodyStream> openStream(const HTTPRequest& request, std::stop_token stop) override;

  class HostSlots;

 private:
  CurlHTTPClientOptions options_;
  std::shared_ptr<HostSlots> slots_;
};

// The transport error a libcurl result (a CURLcode) stands for; `unknown` for results that are no
// transport failure of their own. Cancellation is decided before this table: a transfer stopped by
// its stop token is `cancelled` whatever libcurl answered.
HTTPError::Code httpErrorCodeForCurlResult(int result);

}  // namespace pandrel::connect
