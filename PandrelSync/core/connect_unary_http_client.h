// The plain transport: the HTTP client that every Connect RPC client of the application sends its
// unary exchanges through (ConnectClient -> ConnectUnaryHTTPClient -> the URL session, a
// CurlHTTPClient), watching every reply for the service's two signals (device_revocation.h).
//
// A unary exchange is turned into one URL request: the request's URL, "POST" for a POST and "GET"
// for anything else, the body unchanged, every header's values joined with "," (no space) into one
// field (a later name that differs only in case replaces an earlier one), and a 60-second time-out
// (a shorter one the caller asked for is kept). It is handed to the `perform` step. A reply comes
// back with lower-cased header names, one value each (repeated fields joined with ", "); the status
// and body unchanged; ConnectClient then maps the status to the call's code (426 unknown, 403
// permission denied, ...) and keeps the status on the call's record. A failed perform comes back as
// the transport error: ConnectClient reports canceled (1) for a stopped exchange and unavailable
// (14) otherwise, with the HTTPError as the underlying error.
//
// Stream exchanges go to the session unchanged. Instances are immutable and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/connect/http_client.h"

namespace pandrel::core {

class ConnectUnaryHTTPClient final : public connect::HTTPClient {
 public:
  // Sends one URL request and returns the reply, or a reply whose `error` says why there is none.
  // Called on the exchange's thread; must be safe from any thread and honour `stop`.
  using Perform = std::function<connect::HTTPResponse(const connect::HTTPRequest&, std::stop_token)>;

  // The time-out of every URL request.
  static constexpr std::chrono::milliseconds kRequestTimeout{60000};

  // A transport with its own perform step; streams go to the shared URL session.
  explicit ConnectUnaryHTTPClient(Perform perform);
  // A transport over `session` with the default perform step (urlSessionDataPerform). Not null.
  explicit ConnectUnaryHTTPClient(std::shared_ptr<connect::HTTPClient> session);

  // The unary exchange. Never throws; a stop request ends it promptly with a cancelled error.
  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token stop) override;
  // The session's stream exchange, unchanged.
  std::unique_ptr<connect::HTTPBodyStream> openStream(const connect::HTTPRequest& request,
                                                      std::stop_token stop) override;

  // What the default perform does with the session's reply: a reply that is not HTTP (no status)
  // becomes the error badServerResponse and nothing else happens; a 426 posts
  // "PandrelAppUpdateRequired"; a 403 whose body is a revocation reply runs the shared
  // DeviceRevocation's handler. The reply is returned unchanged whatever its status.
  static connect::HTTPResponse handleResponse(connect::HTTPResponse reply);

 private:
  Perform perform_;
  std::shared_ptr<connect::HTTPClient> streams_;
};

// The default perform step for a URL session: sends the request with the session and applies
// ConnectUnaryHTTPClient::handleResponse to a reply that arrived.
ConnectUnaryHTTPClient::Perform urlSessionDataPerform(std::shared_ptr<connect::HTTPClient> session);

// The process-wide URL session: one CurlHTTPClient with default options, created on first use.
std::shared_ptr<connect::HTTPClient> sharedURLSession();

// One plain transport per URL session, shared by every client built for that session. Entries are
// never removed (each keeps its session alive, so a session's identity is never reused).
class TransportCache {
 public:
  static TransportCache& shared();

  // The cached transport of `session` (not null), created with the default perform on first ask.
  // The lock is held for the whole lookup-or-create: two threads get the same transport.
  std::shared_ptr<ConnectUnaryHTTPClient> transport(const std::shared_ptr<connect::HTTPClient>& session);

 private:
  struct Entry {
    std::shared_ptr<connect::HTTPClient> session;
    std::shared_ptr<ConnectUnaryHTTPClient> transport;
  };
  std::mutex mutex_;
  std::map<const connect::HTTPClient*, Entry> transports_;
};

}  // namespace pandrel::core
