#pragma once

// The RPC client interface the generated service clients call through, and the records a call
// returns. The Connect implementation lives in PandrelSync/core/connect; tests use fakes.
//
// Calls are blocking: they run on the caller's (worker) thread and return when the call ends.
// Nothing here throws: every failure of a call, transport failures included, comes back as a
// `ConnectError` inside the returned record.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>

namespace pandrel::rpc {

// Header name to its values. The Connect client reports response header names in lower case.
//
// A request carries its credential (the bearer token) in "authorization": the values of that field,
// whatever the case of its name, are overwritten with zero bytes before a map frees them (when it
// is destroyed or assigned over), so no copy of a request's headers leaves the token behind in
// freed memory. A value a caller replaces or erases by hand is the caller's to wipe.
class Headers : public std::map<std::string, std::vector<std::string>> {
  using Base = std::map<std::string, std::vector<std::string>>;

 public:
  using Base::Base;
  Headers() = default;
  Headers(const Base& other) : Base(other) {}
  Headers(Base&& other) noexcept : Base(std::move(other)) {}
  Headers(const Headers&) = default;
  Headers(Headers&&) noexcept = default;
  Headers& operator=(const Headers& other) {
    if (this != &other) {
      wipeCredentials();
      Base::operator=(other);
    }
    return *this;
  }
  Headers& operator=(Headers&& other) noexcept {
    if (this != &other) {
      wipeCredentials();
      Base::operator=(std::move(other));
    }
    return *this;
  }
  ~Headers() { wipeCredentials(); }

  // Overwrites the values of the credential field with zero bytes (their lengths stay).
  void wipeCredentials() noexcept;
};

// The RPC status codes (numbered as in gRPC; Connect spells them in snake case on the wire).
enum class Code : int {
  ok = 0,
  canceled = 1,
  unknown = 2,
  invalidArgument = 3,
  deadlineExceeded = 4,
  notFound = 5,
  alreadyExists = 6,
  permissionDenied = 7,
  resourceExhausted = 8,
  failedPrecondition = 9,
  aborted = 10,
  outOfRange = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  dataLoss = 15,
  unauthenticated = 16,
};

// "not_found" for Code::notFound, as the Connect protocol writes codes.
std::string_view codeName(Code code);
// The code for a Connect code name; nullopt for a name that is not one.
std::optional<Code> codeFromName(std::string_view name);

// One structured detail of an error: the full proto name of the packed message and its binary
// encoding.
struct ErrorDetail {
  std::string type;
  std::string value;
};

struct ConnectError {
  Code code = Code::unknown;
  std::optional<std::string> message;
  std::vector<ErrorDetail> details;
  // Response headers and trailers that came with the error.
  Headers metadata;
  // What the transport reported, when the failure happened below the RPC layer.
  std::optional<std::string> cause;
  // The typed error beneath the failure, when there is one: the transport's error
  // (connect::HTTPError) when the exchange failed below HTTP, a core::DecodingError when a reply
  // arrived but could not be decoded, or an error a caller's own layer raised inside the
  // transport. Empty for an error the service itself sent. core/error_bridge.h reads it.
  std::exception_ptr underlyingError;

  // The details whose type is M's full proto name, decoded as M. Details that do not decode are
  // skipped.
  template <class M>
  std::vector<M> unpackedDetails() const {
    std::vector<M> out;
    for (const ErrorDetail& detail : details) {
      if (detail.type != M::descriptor()->full_name()) continue;
      M message;
      if (message.ParseFromString(detail.value)) out.push_back(std::move(message));
    }
    return out;
  }
};

// The record of one unary call: the status code, the response headers, either the decoded
// response message or the call's error, and the trailers.
template <class M>
struct ResponseMessage {
  Code code = Code::ok;
  Headers headers;
  std::variant<M, ConnectError> result;
  Headers trailers;
  // The HTTP status of the reply, when one arrived (kept for tracing).
  std::optional<int> httpStatus;

  bool ok() const { return std::holds_alternative<M>(result); }
  const M* message() const { return std::get_if<M>(&result); }
  const ConnectError* error() const { return std::get_if<ConnectError>(&result); }
};

// What a caller passes with each call. The generated clients pass it on unchanged.
struct CallOptions {
  Headers headers;
  // Overall time limit of the call; none means the RPC client's own default.
  std::optional<std::chrono::milliseconds> timeout;
  // Requesting a stop cancels the call; it then ends with Code::canceled.
  std::stop_token stopToken;
};

// The protocol-buffer method option idempotency_level. Every unary method of the schema passes
// `unknown`, so the call is always sent as POST.
enum class IdempotencyLevel { unknown, noSideEffects, idempotent };

enum class StreamType { unary, clientStreaming, serverStreaming, bidirectionalStreaming };

// A description of one RPC, as the generated clients' Metadata::Methods hold them.
struct MethodSpec {
  std::string_view name;     // "SignOut"
  std::string_view service;  // "pandrel.auth.v1.AuthService"
  StreamType type = StreamType::unary;
};

// The untyped result of a unary call; `error` is empty exactly when the response message given to
// the call was filled in.
struct UnaryOutcome {
  Code code = Code::ok;
  Headers headers;
  std::optional<ConnectError> error;
  Headers trailers;
  // The HTTP status of the reply, when one arrived (kept for tracing; `code` is what callers read).
  std::optional<int> httpStatus;
};

// One step of a server stream, as the untyped stream reports it.
struct StreamStep {
  enum class Kind {
    headers,   // the response headers arrived (once, first)
    message,   // one response message was decoded into the message given to next()
    complete,  // the stream ended (last): code, error when it failed, trailers
  };
  Kind kind = Kind::complete;
  Headers headers;  // for `headers`
  Code code = Code::ok;  // for `complete`
  std::optional<ConnectError> error;
  Headers trailers;
};

// An open server-streaming call: send the one request, then read steps until `complete`.
class RawServerStream {
 public:
  virtual ~RawServerStream() = default;
  // Sends the request. Call once, before next().
  virtual void send(const google::protobuf::Message& request) = 0;
  // Blocks until the next step. A `message` step has filled `response`. After `complete`, further
  // calls report `complete` again.
  virtual StreamStep next(google::protobuf::Message& response) = 0;
};

class ProtocolClientInterface {
 public:
  virtual ~ProtocolClientInterface() = default;
  // Performs one unary call of the method at `path` ("/pandrel.auth.v1.AuthService/SignOut").
  // On success `response` holds the decoded reply. Never throws.
  virtual UnaryOutcome unary(std::string_view path, IdempotencyLevel idempotency,
                             const google::protobuf::Message& request, google::protobuf::Message& response,
                             const CallOptions& options) = 0;
  // Opens a server-streaming call of the method at `path`. Never throws and never returns null.
  virtual std::unique_ptr<RawServerStream> serverStream(std::string_view path, const CallOptions& options) = 0;
};

// One result of a typed server stream.
template <class M>
struct StreamResult {
  struct HeadersReceived {
    Headers headers;
  };
  struct Complete {
    Code code = Code::ok;
    std::optional<ConnectError> error;
    Headers trailers;
  };
  std::variant<HeadersReceived, M, Complete> value;
};

// The typed handle of a server-streaming call, as the generated clients return it.
template <class Request, class Response>
class ServerStream {
 public:
  explicit ServerStream(std::unique_ptr<RawServerStream> raw) : raw_(std::move(raw)) {}

  void send(const Request& request) { raw_->send(request); }

  // The next result; nullopt once the completion has been delivered.
  std::optional<StreamResult<Response>> receive() {
    if (finished_) return std::nullopt;
    Response response;
    StreamStep step = raw_->next(response);
    switch (step.kind) {
      case StreamStep::Kind::headers:
        return StreamResult<Response>{typename StreamResult<Response>::HeadersReceived{std::move(step.headers)}};
      case StreamStep::Kind::message:
        return StreamResult<Response>{std::move(response)};
      case StreamStep::Kind::complete:
        break;
    }
    finished_ = true;
    return StreamResult<Response>{typename StreamResult<Response>::Complete{step.code, std::move(step.error),
                                                                            std::move(step.trailers)}};
  }

 private:
  std::unique_ptr<RawServerStream> raw_;
  bool finished_ = false;
};

// The one step of every generated unary method: call through `client` and wrap the outcome.
template <class Response>
ResponseMessage<Response> performUnary(ProtocolClientInterface& client, std::string_view path,
                                       IdempotencyLevel idempotency, const google::protobuf::Message& request,
                                       const CallOptions& options) noexcept {
  Response response;
  UnaryOutcome outcome;
  try {
    outcome = client.unary(path, idempotency, request, response, options);
  } catch (const std::exception& e) {
    outcome = UnaryOutcome{};
    outcome.code = Code::internal;
    outcome.error = ConnectError{Code::internal, std::string("RPC client failed: ") + e.what(), {}, {}, {},
                                 std::current_exception()};
  } catch (...) {
    outcome = UnaryOutcome{};
    outcome.code = Code::internal;
    outcome.error = ConnectError{Code::internal, std::string("RPC client failed"), {}, {}, {},
                                 std::current_exception()};
  }
  ResponseMessage<Response> record;
  record.code = outcome.code;
  record.headers = std::move(outcome.headers);
  record.trailers = std::move(outcome.trailers);
  record.httpStatus = outcome.httpStatus;
  if (outcome.error) {
    record.result = std::move(*outcome.error);
  } else {
    record.result = std::move(response);
  }
  return record;
}

}  // namespace pandrel::rpc
