/*
 * Runs the three steps of a snapshot upload, start, presigning parts and finalizing, as unary RPC
 * calls over a send function supplied by the caller. Each step maps its record to a message, calls
 * the service and unpacks the reply. Failures of the send function are wrapped on their way into
 * the RPC client and unwrapped on their way out, so the caller gets back the original exception.
 * Refusals by the service and unusable values leave as the same Failure type.
 */
#include "sync/sync_v5_snapshot_client.h"

#include <utility>
#include <vector>

#include "core/connect/connect_client.h"
#include "core/error_bridge.h"
#include "crypto/encoding.h"

namespace pandrel::sync {
namespace {

using connect::HTTPError;
using connect::HTTPRequest;
using connect::HTTPResponse;

// Carries what the caller's perform step failed with through the RPC client, so the failed call can
// be told apart from every other one and the failure handed back as it was.
struct PerformFailure {
  std::exception_ptr underlying;
};

// The failure travels as a reply holding an error and is not thrown through the RPC client. The
// original exception sits inside PerformFailure, the type that failure() looks for.
HTTPResponse failedExchange(HTTPError error, std::exception_ptr underlying) {
  error.underlyingError = std::make_exception_ptr(PerformFailure{std::move(underlying)});
  HTTPResponse reply;
  reply.error = std::move(error);
  return reply;
}

core::ConnectUnaryHTTPClient::Perform wrapped(SyncV5SnapshotClient::Perform perform) {
  return [perform = std::move(perform)](const HTTPRequest& request, std::stop_token stop) -> HTTPResponse {
    HTTPResponse reply;
    try {
      // An HTTPError is caught ahead of the general handlers so that its own code is kept; other
      // exceptions are reported as unknown, with the original still attached.
      reply = perform(request, stop);
    } catch (const HTTPError& error) {
      return failedExchange(error, std::current_exception());
    } catch (const std::exception& error) {
      return failedExchange(HTTPError(HTTPError::Code::unknown, error.what(), request.url), std::current_exception());
    } catch (...) {
      return failedExchange(HTTPError(HTTPError::Code::unknown, "the send step failed", request.url),
                            std::current_exception());
    }
    // The send function may also report an error without throwing. A copy is turned into an
    // exception, so both ways look the same to the caller.
    if (reply.error) {
      HTTPError error = *reply.error;
      return failedExchange(std::move(error), std::make_exception_ptr(*reply.error));
    }
    return reply;
  };
}

SyncV5SnapshotClient::Failure failure(const rpc::ConnectError& error) {
  using Failure = SyncV5SnapshotClient::Failure;
  // This test comes first: a send failure must be given back as it was, not described by the RPC
  // code it was translated to. Next comes an error payload from the service, and a bare status is
  // the last resort.
  if (auto performFailure = core::errorAs<PerformFailure>(error.underlyingError)) {
    return Failure(Failure::Transport{performFailure->underlying});
  }
  if (auto payload = core::SharedErrorPayload::from(error)) return Failure(std::move(*payload));
  return Failure(Failure::Status{core::httpStatus(error.code), error.message});
}

// Returns a reference into the reply, so the reply must outlive its use. The callers keep it in a
// local for that reason.
template <class Message>
const Message& answer(const rpc::ResponseMessage<Message>& reply) {
  if (const auto* error = reply.error()) throw failure(*error);
  return *reply.message();
}

rpc::CallOptions callOptions(std::stop_token stop) {
  rpc::CallOptions options;
  options.headers = SyncV5SnapshotClient::deliveryHeaders();
  options.stopToken = std::move(stop);
  return options;
}

std::vector<std::uint8_t> decodedBase64(const std::string& text, const char* field) {
  auto bytes = crypto::base64_decode(text);
  // Thrown while the request is still being built, so nothing has been sent when a text turns out
  // not to be base64.
  if (!bytes) throw SyncV5SnapshotClient::Failure(SyncV5ProtoMismatch(field));
  return std::move(*bytes);
}

}  // namespace

const std::exception_ptr* SyncV5SnapshotClient::Failure::transport() const {
  const auto* transport = std::get_if<Transport>(&value_);
  return transport ? &transport->error : nullptr;
}

const char* SyncV5SnapshotClient::Failure::what() const noexcept {
  // The numbers are positions in the variant, so reordering its alternatives changes which text a
  // failure gives.
  switch (value_.index()) {
    case 0: return "The snapshot upload could not reach the service.";
    case 1: return "The service refused the snapshot upload step.";
    case 2: return "The snapshot upload step failed.";
    default: return "The snapshot service's answer could not be used.";
  }
}

const rpc::Headers& SyncV5SnapshotClient::deliveryHeaders() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const rpc::Headers headers{{"x-pandrel-sync-delivery", {"ordered-v1"}}};
  return headers;
}

SyncV5SnapshotClient::SyncV5SnapshotClient(std::string baseURL, Perform perform) {
  connect::ConnectClientOptions options;
  options.baseURL = std::move(baseURL);
  // No request compression and no time-out of the client's own: the transport's 60 s applies.
  options.compressRequestsFromBytes = std::nullopt;
  options.defaultTimeout = std::nullopt;
  auto transport = std::make_shared<core::ConnectUnaryHTTPClient>(wrapped(std::move(perform)));
  service_ = std::make_shared<v1::SnapshotServiceClient>(
      std::make_shared<connect::ConnectClient>(std::move(transport), std::move(options)));
}

SyncV5SnapshotStartResponse SyncV5SnapshotClient::start(const SyncV5SnapshotStartRequest& request,
                                                        std::stop_token stop) const {
  const auto reply = service_->startSnapshotUpload(protoMessage(request), callOptions(std::move(stop)));
  return startResponseFromProto(answer(reply));
}

SyncV5SnapshotPresignPartsResponse SyncV5SnapshotClient::presignParts(const std::string& snapshotId,
                                                                      const SyncV5SnapshotPresignPartsRequest& request,
                                                                      std::stop_token stop) const {
  const auto reply = service_->presignSnapshotParts(protoMessage(request, snapshotId), callOptions(std::move(stop)));
  return presignPartsResponseFromProto(answer(reply));
}

SyncV5SnapshotFinalizeResponse SyncV5SnapshotClient::finalize(const std::string& snapshotId,
                                                              const SyncV5SnapshotFinalizeRequest& request,
                                                              std::stop_token stop) const {
  v1::FinalizeSnapshotUploadRequest message;
  message.set_snapshot_id(snapshotId);
  // All parts are decoded and added before the call, so one bad part stops the whole finalization.
  for (const SyncV5SnapshotFinalizePart& part : request.parts()) {
    const auto iv = decodedBase64(part.ivB64(), "iv");
    const auto authTag = decodedBase64(part.authTagB64(), "auth_tag");
    *message.add_parts() = protoMessage(part, iv, authTag);
  }
  // Any text other than the known scheme is sent as unspecified and raises no error here.
  message.set_upload_verification(request.uploadVerification() == SyncV5UploadVerification::s3SHA256V1
                                      ? v1::UPLOAD_VERIFICATION_S3_SHA256_V1
                                      : v1::UPLOAD_VERIFICATION_UNSPECIFIED);
  const auto reply = service_->finalizeSnapshotUpload(message, callOptions(std::move(stop)));
  const auto& finalized = answer(reply);
  switch (finalized.status()) {
    case v1::SNAPSHOT_STATUS_UPLOADING: return SyncV5SnapshotFinalizeResponse(SyncV5SnapshotStatus::uploading);
    case v1::SNAPSHOT_STATUS_ACTIVE: return SyncV5SnapshotFinalizeResponse(SyncV5SnapshotStatus::active);
    case v1::SNAPSHOT_STATUS_SUPERSEDED: return SyncV5SnapshotFinalizeResponse(SyncV5SnapshotStatus::superseded);
    case v1::SNAPSHOT_STATUS_DELETED: return SyncV5SnapshotFinalizeResponse(SyncV5SnapshotStatus::deleted);
    // Wrapped in Failure, so that callers need not catch the mapping's own exception type as well.
    default: throw Failure(SyncV5ProtoMismatch("status"));
  }
}

}  // namespace pandrel::sync
