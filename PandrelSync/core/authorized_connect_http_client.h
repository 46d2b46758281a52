// AuthorizedConnectHTTPClient<E>: the authorised form of the plain transport
// (connect_unary_http_client.h), the HTTP client the RPC clients of authorised services send
// through.
//
// Unary exchanges are the plain transport's, unchanged, with AuthorizedHTTPClient::data (bearer
// token, one resend after an authentication failure, service signals, transient retries under the
// policy given at construction) as the perform step. A failure of that step reaches the RPC client
// as a failed exchange (unavailable, or canceled when stopped) whose underlying error is the
// owner's E (or what its mapTransportError made), so clientError() returns it unchanged.
//
// Stream exchanges carry the bearer token too: openStream returns at once; the token is fetched on
// a task of its own, and the request goes out with "authorization: Bearer <token>" once it has
// arrived. A stop before that ends the stream as canceled and the request is never sent (a stream
// whose token arrives later is dropped on arrival). A failed token fetch ends the stream as a
// transport failure: canceled (1) when stopped, otherwise unavailable (14), with the token
// failure as underlying error. The stream's Connect close is looked at before the caller reads
// the event that completes it: unauthenticated (16) invalidates the token; permission_denied (7)
// gives the error to the shared DeviceRevocation.
//
// Instances are immutable and thread-safe; nothing is logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/authorized_http_client.h"
#include "core/connect/http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/transient_request_retry.h"
#include "runtime/task.h"

namespace pandrel::core {

namespace authorized_connect {

// What an authorised stream needs of the sender.
struct StreamAuthorization {
  // The access token in wiped storage, or a throw (honouring the stop token where it waits).
  std::function<crypto::SecretBytes(std::stop_token)> accessToken;
  // Marks the current token as rejected.
  std::function<void()> invalidateToken;
};

// Opens `request` on `streams` as an authorised stream (see above).
std::unique_ptr<connect::HTTPBodyStream> openAuthorizedStream(std::shared_ptr<connect::HTTPClient> streams,
                                                              const connect::HTTPRequest& request, std::stop_token stop,
                                                              StreamAuthorization authorization);

// Follows a stream reply as the RPC client will read it, to learn the Connect code it closes with:
// the end-of-stream frame's error of a 200 reply of type "application/connect+proto", or the error
// document (else the status's own code) of any other status. Frames are skipped by their announced
// lengths; only an end-of-stream frame or an error body is kept, each up to
// kMaxCloseDocumentBytes (a longer one is left to the RPC client alone). Any bytes are safe input.
class StreamCloseWatcher {
 public:
  static constexpr std::size_t kMaxCloseDocumentBytes = 1 << 20;

  // A close with an error, and that error as far as the transport needs it (code, message, details).
  struct Close {
    rpc::Code code = rpc::Code::ok;
    rpc::ConnectError error;
  };

  // The close, when the event just fed completed a close with an error; events after that (or after
  // a reply of another content type) are ignored.
  std::optional<Close> feed(const connect::HTTPStreamEvent& event);

 private:
  enum class Mode { none, frames, errorBody };
  std::optional<Close> scan(std::string_view data);
  std::optional<Close> endFrameClose();
  std::optional<Close> errorBodyClose();

  Mode mode_ = Mode::none;
  bool finished_ = false;
  int status_ = 0;
  std::string encoding_;
  std::string prefix_;
  std::uint8_t flags_ = 0;
  std::uint64_t remaining_ = 0;
  bool inEndFrame_ = false;
  std::string body_;
};

// The task that fetches the token and opens `stream`, when it is an authorised stream (an invalid
// handle otherwise); for tests and diagnostics.
runtime::TaskHandle openingTask(const connect::HTTPBodyStream& stream);

// A failed perform step as the plain transport reports it: the thrown HTTPError itself, or an
// HTTPError carrying any other thrown error as its underlying error.
connect::HTTPResponse failedExchange(const std::exception_ptr& error, const std::string& url);

}  // namespace authorized_connect

template <class E>
class AuthorizedConnectHTTPClient final : public connect::HTTPClient {
 public:
  // `client` is copied in; unary exchanges run through client.data(request, transientRetryPolicy).
  AuthorizedConnectHTTPClient(AuthorizedHTTPClient<E> client,
                              std::optional<TransientRequestRetryPolicy> transientRetryPolicy)
      : client_(std::make_shared<const AuthorizedHTTPClient<E>>(std::move(client))),
        transientRetryPolicy_(std::move(transientRetryPolicy)),
        unary_(makePerform(client_, transientRetryPolicy_)),
        streams_(sharedURLSession()) {}

  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token stop) override {
    return unary_.perform(request, std::move(stop));
  }

  std::unique_ptr<connect::HTTPBodyStream> openStream(const connect::HTTPRequest& request,
                                                      std::stop_token stop) override {
    authorized_connect::StreamAuthorization authorization;
    authorization.accessToken = [client = client_](std::stop_token token) { return client->accessToken(token); };
    authorization.invalidateToken = [client = client_] { client->invalidateToken(); };
    return authorized_connect::openAuthorizedStream(streams_, request, std::move(stop), std::move(authorization));
  }

  const AuthorizedHTTPClient<E>& client() const { return *client_; }

 private:
  static ConnectUnaryHTTPClient::Perform makePerform(std::shared_ptr<const AuthorizedHTTPClient<E>> client,
                                                     std::optional<TransientRequestRetryPolicy> policy) {
    return [client = std::move(client), policy = std::move(policy)](const connect::HTTPRequest& request,
                                                                    std::stop_token stop) {
      try {
        return client->data(request, policy, stop);
      } catch (...) {
        return authorized_connect::failedExchange(std::current_exception(), request.url);
      }
    };
  }

  std::shared_ptr<const AuthorizedHTTPClient<E>> client_;
  std::optional<TransientRequestRetryPolicy> transientRetryPolicy_;
  ConnectUnaryHTTPClient unary_;
  std::shared_ptr<connect::HTTPClient> streams_;
};

}  // namespace pandrel::core
