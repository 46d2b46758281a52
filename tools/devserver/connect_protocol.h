// The server side of Connect unary calls: requests in the binary ("application/proto") or JSON
// ("application/json") codec, replies in the request's codec, and failures as Connect error
// documents with a "pandrel.common.v1.ErrorInfo" detail:
//   HTTP 403  {"code":"permission_denied","message":"...",
//              "details":[{"type":"pandrel.common.v1.ErrorInfo","value":"CAo"}]}
//
// Each service registers its methods on a ConnectRouter with a typed handler; a handler reports a
// failed call by throwing RpcError (see fail()).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/v1/common.pandrel.h"
#include "runtime/rpc.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

using common::v1::ErrorReason;

// A call that ends with a Connect error. `reason` and `detail` become the ErrorInfo detail; with
// reason unspecified and no detail text, the error carries no details.
class RpcError : public std::runtime_error {
 public:
  RpcError(rpc::Code code, std::string message, ErrorReason reason = common::v1::ERROR_REASON_UNSPECIFIED,
           std::optional<std::string> detail = std::nullopt)
      : std::runtime_error(message), code(code), reason(reason), detail(std::move(detail)) {}

  rpc::Code code;
  ErrorReason reason;
  std::optional<std::string> detail;
  // Further details after the ErrorInfo (a service's own refusal message, for instance).
  std::vector<rpc::ErrorDetail> extraDetails;
};

[[noreturn]] inline void fail(rpc::Code code, std::string message,
                              ErrorReason reason = common::v1::ERROR_REASON_UNSPECIFIED) {
  throw RpcError(code, std::move(message), reason);
}

// The HTTP status the Connect protocol gives an error code (canceled 499, invalid_argument 400,
// not_found 404, already_exists 409, permission_denied 403, resource_exhausted 429,
// failed_precondition 400, unimplemented 501, unavailable 503, deadline_exceeded 504,
// unauthenticated 401, the rest 500).
int httpStatusForCode(rpc::Code code);

// The Connect error document for the error (JSON text).
std::string errorDocument(rpc::Code code, std::string_view message, ErrorReason reason,
                          const std::optional<std::string>& detail,
                          const std::vector<rpc::ErrorDetail>& extraDetails = {});

// Writes a Connect error reply: status for the code (unless `httpStatus` names one), JSON body.
void writeError(httplib::Response& response, rpc::Code code, std::string_view message,
                ErrorReason reason = common::v1::ERROR_REASON_UNSPECIFIED,
                const std::optional<std::string>& detail = std::nullopt, std::optional<int> httpStatus = std::nullopt,
                const std::vector<rpc::ErrorDetail>& extraDetails = {});

// What a handler may look at besides the request message.
struct CallContext {
  const httplib::Request& http;
  // The token of an "Authorization: Bearer <token>" header (name and scheme in any case); empty
  // when there is none.
  std::string bearerToken() const;
};

// The largest request body a unary call accepts.
inline constexpr std::size_t kMaxRequestBytes = 8 * 1024 * 1024;

class ConnectRouter {
 public:
  template <class Request, class Response>
  using Handler = std::function<Response(const Request&, const CallContext&)>;

  // Serves the method at "/" + service + "/" + name with `handler`. Registering a path twice
  // replaces the earlier handler.
  template <class Request, class Response>
  void addUnary(const rpc::MethodSpec& method, Handler<Request, Response> handler) {
    routes_["/" + std::string(method.service) + "/" + std::string(method.name)] =
        [handler = std::move(handler)](const google::protobuf::Message& request, const CallContext& context,
                                       google::protobuf::Message& response) {
          response.CopyFrom(handler(static_cast<const Request&>(request), context));
        };
    prototypes_["/" + std::string(method.service) + "/" + std::string(method.name)] = {&Request::default_instance(),
                                                                                        &Response::default_instance()};
  }

  bool handles(std::string_view path) const { return routes_.count(std::string(path)) != 0; }

  // Serves one request whose path handles() knows: decodes the body, runs the handler, writes the
  // reply or the error. Never throws.
  void serve(const httplib::Request& request, httplib::Response& response) const;

 private:
  using Erased = std::function<void(const google::protobuf::Message&, const CallContext&, google::protobuf::Message&)>;
  struct Prototypes {
    const google::protobuf::Message* request;
    const google::protobuf::Message* response;
  };
  std::map<std::string, Erased, std::less<>> routes_;
  std::map<std::string, Prototypes, std::less<>> prototypes_;
};

}  // namespace pandrel::devserver
