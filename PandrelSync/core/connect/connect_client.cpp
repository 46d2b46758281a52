/*
 * Turns protobuf calls into Connect-protocol POST requests on an HTTPClient and turns the replies
 * back into messages, headers, trailers and an RPC error. A unary call runs straight through:
 * serialize, perhaps gzip, perform, split headers, decode, parse. A stream is pull-driven: send()
 * opens the HTTP stream once, then next() feeds body bytes into an envelope reader and returns one
 * step at a time until a completion, which it repeats from then on. Both paths share the free
 * helpers here for URLs, headers, timeouts, decompression and error mapping, so a change to one of
 * those alters both kinds of call.
 */
#include "core/connect/connect_client.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "core/connect/connect_error.h"
#include "core/connect/envelope.h"
#include "core/connect/gzip.h"

namespace pandrel::connect {
namespace {

using rpc::Code;
using rpc::ConnectError;

// Matched against names that are already lower-cased, so it must stay in lower case itself.
constexpr std::string_view kTrailerPrefix = "trailer-";

// The names this client sets itself; a caller's header of the same name is replaced.
constexpr std::string_view kProtocolHeaders[] = {
    "content-type",      "content-encoding",        "accept-encoding",         "connect-protocol-version",
    "connect-timeout-ms", "connect-content-encoding", "connect-accept-encoding",
};

ConnectError makeError(Code code, std::string message, std::optional<std::string> cause = std::nullopt) {
  ConnectError error;
  error.code = code;
  error.message = std::move(message);
  error.cause = std::move(cause);
  return error;
}

std::string joinURL(const std::string& base, std::string_view path) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// The call's own limit wins outright, even when it is longer than the client's default; the two
// are not combined into a minimum. With neither set there is no limit and no timeout header.
std::optional<std::chrono::milliseconds> effectiveTimeout(const rpc::CallOptions& call,
                                                          const ConnectClientOptions& options) {
  return call.timeout ? call.timeout : options.defaultTimeout;
}

// The caller's headers without the ones this client owns, plus the protocol's own.
HTTPHeaders requestHeaders(const rpc::CallOptions& call, std::initializer_list<std::pair<const char*, std::string>> own,
                           std::optional<std::chrono::milliseconds> timeout) {
  HTTPHeaders headers;
  for (const auto& [name, values] : call.headers) {
    // The comparison ignores case, but a header that passes keeps the spelling the caller gave it.
    // Without the lower-casing, a caller's "Content-Type" would travel beside this client's
    // "content-type".
    const std::string lower = lowerCaseHeaderName(name);
    bool owned = false;
    for (std::string_view p : kProtocolHeaders) owned = owned || lower == p;
    if (!owned) headers[name] = values;
  }
  // Runs after the caller's headers are filtered, so each of these names holds a single value.
  for (const auto& [name, value] : own) headers[name] = {value};
  // The header never goes below 1: a limit of 0 ms or a negative one is sent as "1", while 250 ms
  // is sent as "250".
  if (timeout) headers["connect-timeout-ms"] = {std::to_string(std::max<long long>(timeout->count(), 1))};
  return headers;
}

// A failed transfer as an RPC error, with the transport's error beneath it. A time-out is the
// call's deadline_exceeded only when the call had a deadline of its own; a transport's own time
// limit passing is a failed exchange like any other (unavailable).
ConnectError transportError(const HTTPError& error, const std::stop_token& stop, bool callHasDeadline) {
  ConnectError rpcError;
  // Cancellation is tested first, so a transfer that failed for another reason after the caller
  // asked to stop still counts as cancelled and not as timed out or unreachable.
  if (error.code == HTTPError::Code::cancelled || stop.stop_requested()) {
    rpcError = makeError(Code::canceled, "the call was cancelled", error.message);
    // Picks the most specific cause at hand: the transport's nested error, else the error itself
    // if it already says cancelled, else a new cancelled HTTPError that keeps the message and
    // failing URL. The last case arises when a stop request overrules some other transport error.
    rpcError.underlyingError =
        error.underlyingError ? error.underlyingError
        : std::make_exception_ptr(error.code == HTTPError::Code::cancelled
                                      ? error
                                      : HTTPError{HTTPError::Code::cancelled, error.message, error.failingURL});
    return rpcError;
  }
  if (error.code == HTTPError::Code::cannotDecodeContentData) {
    // libcurl could not inflate the body: the same failure as a body this client cannot inflate.
    rpcError = makeError(Code::internal, "the response could not be decompressed", error.message);
    rpcError.underlyingError = std::make_exception_ptr(core::DecodingError("the response could not be decompressed"));
    return rpcError;
  }
  if (error.code == HTTPError::Code::timedOut && callHasDeadline) {
    rpcError = makeError(Code::deadlineExceeded, "the call timed out", error.message);
  } else {
    rpcError = makeError(Code::unavailable, "the service could not be reached", error.message);
  }
  // An error nested by the transport is passed on in place of its HTTPError wrapper; without one,
  // the HTTPError itself becomes the underlying error.
  rpcError.underlyingError = error.underlyingError ? error.underlyingError : std::make_exception_ptr(error);
  return rpcError;
}

// A reply that arrived but could not be decoded: internal, with a DecodingError beneath it.
ConnectError decodingError(std::string message) {
  // The message is copied here because the next statement moves it into the DecodingError.
  ConnectError error = makeError(Code::internal, message);
  error.underlyingError = std::make_exception_ptr(core::DecodingError(std::move(message)));
  return error;
}

// Splits a unary reply's headers into headers and trailers ("trailer-" prefix), names lower-cased.
void splitHeaders(const HTTPHeaders& raw, rpc::Headers& headers, rpc::Headers& trailers) {
  for (const auto& [name, values] : raw) {
    std::string lower = lowerCaseHeaderName(name);
    // The size test keeps a header named just "trailer-" among the headers, since stripping the
    // prefix would leave an empty name. "Trailer-Grpc-Thing" becomes the trailer "grpc-thing".
    if (lower.rfind(kTrailerPrefix, 0) == 0 && lower.size() > kTrailerPrefix.size()) {
      auto& list = trailers[lower.substr(kTrailerPrefix.size())];
      // Values are appended, not assigned, because names that differ only in case fall together
      // once lower-cased and none of their values may be lost.
      list.insert(list.end(), values.begin(), values.end());
    } else {
      auto& list = headers[lower];
      list.insert(list.end(), values.begin(), values.end());
    }
  }
}

// Decodes a body or message under the named encoding ("" or "identity" for none). A body larger
// than `maxBytes`, before or after decompression, is resource_exhausted; one that cannot be
// decompressed is internal, with a decoding error beneath it.
std::optional<std::string> decodeBody(std::string_view encoding, std::string body, std::size_t maxBytes,
                                      ConnectError& error) {
  const std::string lower = lowerCaseHeaderName(encoding);
  if (lower.empty() || lower == "identity") {
    if (body.size() > maxBytes) {
      error = makeError(Code::resourceExhausted,
                        "the response is larger than the limit of " + std::to_string(maxBytes) + " bytes");
      return std::nullopt;
    }
    return body;
  }
  if (lower == "gzip") {
    // Zero bytes are no gzip stream, yet they pass as an empty body, which later parses as a
    // message with all fields at their defaults.
    if (body.empty()) return body;
    // Starts as corrupt, so a failure counts as a decoding error unless gzipDecompress reports
    // tooLarge.
    GzipFailure failure = GzipFailure::corrupt;
    auto inflated = gzipDecompress(body, maxBytes, &failure);
    if (!inflated) {
      error = failure == GzipFailure::tooLarge
                  ? makeError(Code::resourceExhausted, "the response is larger than the limit of " +
                                                           std::to_string(maxBytes) + " bytes after decompression")
                  : decodingError("the response could not be decompressed");
    }
    return inflated;
  }
  error = makeError(Code::internal, "the response uses the unsupported encoding " + std::string(encoding));
  return std::nullopt;
}

// The document's code wins over the fallback, which callers derive from the HTTP status or, at the
// end of a stream, set to unknown. No underlying error is attached, which tells a failure the
// service reported from one found on this side.
ConnectError errorFromDocument(const ErrorDocument& document, Code fallback) {
  ConnectError error;
  error.code = document.code.value_or(fallback);
  error.message = document.message;
  error.details = document.details;
  return error;
}

// A name found in both keeps all its values, those from the headers first.
rpc::Headers mergedMetadata(const rpc::Headers& headers, const rpc::Headers& trailers) {
  rpc::Headers metadata = headers;
  for (const auto& [name, values] : trailers) {
    auto& list = metadata[name];
    list.insert(list.end(), values.begin(), values.end());
  }
  return metadata;
}

// ---- server streams ----

class ConnectServerStream final : public rpc::RawServerStream {
 public:
  // Keeps its own copy of the options and call and shares the HTTP client, so the stream does not
  // depend on the ConnectClient that made it. Nothing is sent until send().
  ConnectServerStream(std::shared_ptr<HTTPClient> http, const ConnectClientOptions& options, std::string url,
                      rpc::CallOptions call)
      : http_(std::move(http)),
        options_(options),
        url_(std::move(url)),
        call_(std::move(call)),
        reader_(options.maxResponseBytes) {}

  void send(const google::protobuf::Message& request) override {
    // A stream carries one request; a second send() is ignored, even when the first one failed to
    // encode.
    if (sent_) return;
    sent_ = true;
    std::string payload;
    if (!request.SerializeToString(&payload)) {
      // The failure is only stored here; the caller learns of it from the next call of next().
      complete(makeError(Code::internal, "the request could not be encoded"));
      return;
    }
    std::uint8_t flags = 0;
    // The threshold is inclusive and applies to the serialized size before compression: with 10, a
    // payload of 10 bytes is compressed and one of 9 is not.
    const bool compress = options_.compressRequestsFromBytes && payload.size() >= *options_.compressRequestsFromBytes;
    if (compress) {
      payload = gzipCompress(payload);
      flags |= kEnvelopeCompressed;
    }
    const auto timeout = effectiveTimeout(call_, options_);
    HTTPRequest http;
    http.url = url_;
    http.method = "POST";
    http.timeout = timeout;
    http.body = encodeEnvelope(flags, payload);
    http.headers = requestHeaders(call_,
                                  {{"content-type", "application/connect+proto"},
                                   {"connect-protocol-version", "1"},
                                   {"connect-accept-encoding", "gzip"}},
                                  timeout);
    // Names the algorithm, while the envelope's flag says that this message uses it; both are set
    // from the same condition and must stay in step.
    if (compress) http.headers["connect-content-encoding"] = {"gzip"};
    body_ = http_->openStream(http, call_.stopToken);
  }

  rpc::StreamStep next(google::protobuf::Message& response) override {
    // Once a completion is stored, each further call returns the same step and no longer touches
    // the body.
    if (finished_) return *finished_;
    if (!body_) {
      complete(makeError(Code::internal, "the stream's request was not sent"));
      return *finished_;
    }
    for (;;) {
      // Frames already buffered are used up before more bytes are pulled, since one chunk may hold
      // several envelopes or only part of one. Before the head has arrived there is nothing to
      // parse.
      if (headDelivered_) {
        Envelope envelope;
        const auto status = reader_.next(envelope);
        if (status == EnvelopeReader::Status::tooLarge) {
          complete(makeError(Code::resourceExhausted, "a stream message is larger than allowed"));
          return *finished_;
        }
        if (status == EnvelopeReader::Status::frame) {
          if (auto step = handle(std::move(envelope), response)) return *step;
          continue;
        }
      }
      HTTPStreamEvent event = body_->next();
      switch (event.kind) {
        case HTTPStreamEvent::Kind::head: {
          splitHeaders(event.headers, headers_, trailers_);
          // On an error status no headers step is given: the completion is the stream's first and
          // only step, with the headers inside its error's metadata.
          if (event.statusCode != 200) {
            failWithStatus(event.statusCode);
            return *finished_;
          }
          const auto type = headerValue(headers_, "content-type").value_or("");
          // A prefix match, so parameters after the type are allowed. A missing content type fails
          // here, whereas a unary reply may leave it out.
          if (type.rfind("application/connect+proto", 0) != 0) {
            complete(makeError(Code::internal, "the stream's reply has the content type \"" + type + "\""));
            return *finished_;
          }
          encoding_ = headerValue(headers_, "connect-content-encoding").value_or("");
          headDelivered_ = true;
          rpc::StreamStep step;
          step.kind = rpc::StreamStep::Kind::headers;
          step.headers = headers_;
          return step;
        }
        case HTTPStreamEvent::Kind::data:
          reader_.feed(event.data);
          break;
        case HTTPStreamEvent::Kind::end:
          // The end of the HTTP body is not a success by itself: success is told only by an
          // end-of-stream envelope, and reading one stops the loop before this point. Buffered
          // bytes mean that a frame was cut short.
          complete(makeError(Code::internal, reader_.buffered() > 0 ? "the stream ended inside a message"
                                                                    : "the stream ended without its end-of-stream message"));
          return *finished_;
        case HTTPStreamEvent::Kind::failed:
          complete(transportError(event.error.value_or(HTTPError{}), call_.stopToken,
                                  effectiveTimeout(call_, options_).has_value()));
          return *finished_;
      }
    }
  }

 private:
  // A message step, a completion, or nothing when the frame needs no step of its own.
  std::optional<rpc::StreamStep> handle(Envelope envelope, google::protobuf::Message& response) {
    ConnectError error;
    std::optional<std::string> payload = std::move(envelope.payload);
    if (envelope.compressed()) {
      // The flag alone does not name an algorithm, so the reply's connect-content-encoding header
      // must have done so.
      if (encoding_.empty()) {
        complete(makeError(Code::internal, "a compressed stream message came without an encoding"));
        return *finished_;
      }
      // The size limit holds for each message after inflation, not for the stream as a whole.
      payload = decodeBody(encoding_, std::move(*payload), options_.maxResponseBytes, error);
      if (!payload) {
        complete(std::move(error));
        return *finished_;
      }
    }
    if (envelope.endStream()) {
      const auto document = parseEndStreamDocument(*payload);
      if (!document) {
        complete(decodingError("the end-of-stream message is not valid JSON"));
        return *finished_;
      }
      // Merged before the error is looked at, so that complete() copies these trailers into the
      // error's metadata too. They join any trailers that came as "trailer-" headers.
      for (const auto& [name, values] : document->metadata) {
        auto& list = trailers_[name];
        list.insert(list.end(), values.begin(), values.end());
      }
      if (document->error) {
        complete(errorFromDocument(*document->error, Code::unknown));
      } else {
        rpc::StreamStep step;
        step.kind = rpc::StreamStep::Kind::complete;
        step.code = Code::ok;
        step.trailers = trailers_;
        // Success is stored directly because complete() always attaches an error.
        finished_ = std::move(step);
      }
      return *finished_;
    }
    response.Clear();
    if (!response.ParseFromString(*payload)) {
      complete(decodingError("a stream message could not be decoded"));
      return *finished_;
    }
    rpc::StreamStep step;
    step.kind = rpc::StreamStep::Kind::message;
    return step;
  }

  // Uses the body for an error document if there is one, else the status alone. Oversized,
  // undecodable or non-JSON bodies all take the second way, so a bad error body does not hide the
  // status.
  void failWithStatus(int status) {
    // Read what is left of the body: it may hold an error document.
    std::string body;
    for (;;) {
      HTTPStreamEvent event = body_->next();
      if (event.kind == HTTPStreamEvent::Kind::data) {
        // Once the limit is reached further chunks are dropped, though the loop still reads until
        // the body ends or fails. The last chunk added may pass the limit, and decodeBody then
        // rejects the whole body.
        if (body.size() < options_.maxResponseBytes) body += event.data;
        continue;
      }
      break;
    }
    const Code fallback = codeForHTTPStatus(status);
    ConnectError scratch;
    const auto decoded = decodeBody(headerValue(headers_, "content-encoding").value_or(""), std::move(body),
                                    options_.maxResponseBytes, scratch);
    const auto document = decoded ? parseErrorDocument(*decoded) : std::nullopt;
    complete(document ? errorFromDocument(*document, fallback)
                      : makeError(fallback, "the service answered with HTTP status " + std::to_string(status)));
  }

  void complete(ConnectError error) {
    // Headers and trailers are merged at this moment, so whatever belongs in the metadata must be
    // in headers_ and trailers_ before this call.
    error.metadata = mergedMetadata(headers_, trailers_);
    rpc::StreamStep step;
    step.kind = rpc::StreamStep::Kind::complete;
    step.code = error.code;
    step.trailers = trailers_;
    step.error = std::move(error);
    finished_ = std::move(step);
  }

  std::shared_ptr<HTTPClient> http_;
  ConnectClientOptions options_;
  std::string url_;
  rpc::CallOptions call_;
  EnvelopeReader reader_;
  std::unique_ptr<HTTPBodyStream> body_;
  bool sent_ = false;
  bool headDelivered_ = false;
  std::string encoding_;
  rpc::Headers headers_;
  rpc::Headers trailers_;
  // Empty while the stream is live; once set it is the final step.
  std::optional<rpc::StreamStep> finished_;
};

}  // namespace

ConnectClient::ConnectClient(std::shared_ptr<HTTPClient> http, ConnectClientOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

rpc::UnaryOutcome ConnectClient::unary(std::string_view path, rpc::IdempotencyLevel /*idempotency*/,
                                       const google::protobuf::Message& request, google::protobuf::Message& response,
                                       const rpc::CallOptions& call) {
  // Every call is a POST: the GET form of side-effect-free methods is not used.
  rpc::UnaryOutcome outcome;
  // Ends the call with an error. The metadata comes from the headers and trailers collected so
  // far, so a failure before the reply has none. It returns a copy of the outcome.
  auto failWith = [&outcome](ConnectError error) {
    error.metadata = mergedMetadata(outcome.headers, outcome.trailers);
    outcome.code = error.code;
    outcome.error = std::move(error);
    return outcome;
  };

  std::string body;
  if (!request.SerializeToString(&body)) return failWith(makeError(Code::internal, "the request could not be encoded"));
  const bool compress = options_.compressRequestsFromBytes && body.size() >= *options_.compressRequestsFromBytes;
  if (compress) body = gzipCompress(body);

  const auto timeout = effectiveTimeout(call, options_);
  HTTPRequest http;
  http.url = joinURL(options_.baseURL, path);
  http.method = "POST";
  http.timeout = timeout;
  http.body = std::move(body);
  http.headers = requestHeaders(
      call, {{"content-type", "application/proto"}, {"connect-protocol-version", "1"}, {"accept-encoding", "gzip"}},
      timeout);
  if (compress) http.headers["content-encoding"] = {"gzip"};

  // Lets the transport stop reading early; decodeBody applies the same limit again to the
  // decompressed size.
  http.maxResponseBytes = options_.maxResponseBytes;

  HTTPResponse reply = http_->perform(http, call.stopToken);
  // The encoded request may carry a credential (a refresh token): wiped once sent.
  ::explicit_bzero(http.body.data(), http.body.size());
  // Done before any check of the reply, so that each failure below carries the reply's headers and
  // trailers as metadata.
  splitHeaders(reply.headers, outcome.headers, outcome.trailers);
  // When the caller has asked to stop, this branch is skipped and transportError reports the
  // cancellation instead.
  if (reply.error && reply.error->code == HTTPError::Code::dataLengthExceedsMaximum && !call.stopToken.stop_requested()) {
    // The body was cut off at the limit: too large for a reply; for an error status, the status
    // alone tells what happened.
    if (reply.statusCode > 0) outcome.httpStatus = reply.statusCode;
    if (reply.statusCode == 200 || reply.statusCode == 0) {
      return failWith(makeError(Code::resourceExhausted, "the response is larger than the limit of " +
                                                             std::to_string(options_.maxResponseBytes) + " bytes"));
    }
    return failWith(makeError(codeForHTTPStatus(reply.statusCode),
                              "the service answered with HTTP status " + std::to_string(reply.statusCode)));
  }
  // httpStatus stays unset on this path, as no complete reply was received.
  if (reply.error) return failWith(transportError(*reply.error, call.stopToken, timeout.has_value()));
  outcome.httpStatus = reply.statusCode;

  ConnectError decodeError;
  // Decoded before the status is looked at because error documents may be gzipped too. For a
  // status other than 200 a failure here is dropped in favour of the status; for 200 it becomes
  // the call's error.
  const auto decoded = decodeBody(headerValue(outcome.headers, "content-encoding").value_or(""), std::move(reply.body),
                                  options_.maxResponseBytes, decodeError);
  if (reply.statusCode != 200) {
    const Code fallback = codeForHTTPStatus(reply.statusCode);
    const auto document = decoded ? parseErrorDocument(*decoded) : std::nullopt;
    return failWith(document ? errorFromDocument(*document, fallback)
                             : makeError(fallback, "the service answered with HTTP status " +
                                                       std::to_string(reply.statusCode)));
  }
  if (!decoded) return failWith(std::move(decodeError));
  const auto type = headerValue(outcome.headers, "content-type");
  // A reply without a content type is accepted; one that is present must begin with
  // "application/proto", so "application/proto; x=y" passes and "text/html" does not.
  if (type && type->rfind("application/proto", 0) != 0) {
    return failWith(makeError(Code::internal, "the reply has the content type \"" + *type + "\""));
  }
  response.Clear();
  if (!response.ParseFromString(*decoded)) {
    // Named by its method, so that a failed run's text says which answer was unreadable.
    const std::string_view method = path.substr(path.rfind('/') + 1);
    // For "/pandrel.auth.v1.AuthService/RefreshSession" the name is "RefreshSession". A path
    // without a slash is used whole, since npos + 1 wraps round to 0.
    return failWith(decodingError("the " + std::string(method) + " reply could not be decoded"));
  }
  outcome.code = Code::ok;
  return outcome;
}

std::unique_ptr<rpc::RawServerStream> ConnectClient::serverStream(std::string_view path, const rpc::CallOptions& options) {
  // The call options are copied into the stream, so the caller's object need not outlive this
  // call.
  return std::make_unique<ConnectServerStream>(http_, options_, joinURL(options_.baseURL, path), options);
}

}  // namespace pandrel::connect
