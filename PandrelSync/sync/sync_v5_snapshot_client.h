// SyncV5SnapshotClient: the typed client of the snapshot service (pandrel.sync.v1.SnapshotService):
// start an upload, pre-sign part uploads, finalize. Records go in and come out (sync_v5_proto_mapping.h);
// the part uploads themselves (PUTs to the pre-signed URLs) are not made here.
//
// The client does no HTTP of its own: the caller's `perform` step sends each request (POST to the
// base URL plus the method's path, the header "x-pandrel-sync-delivery: ordered-v1", the binary
// message, a 60-second time-out), so authorisation, time-outs and retries stay with the caller.
// Each operation makes at most one call, never retries, logs nothing, and fails only with
// SyncV5SnapshotClient::Failure:
//   transport        `perform` failed: exactly the failure it reported (its HTTPError, or what it threw)
//   refused          the service's error carried the common ErrorInfo detail
//   status           any other failed call: the HTTP status of the Connect code (never the reply's
//                    own status) and the error's message
//   invalidResponse  a value that cannot cross between record and message (the field's name)
//
// Instances are immutable; calls block the calling thread, honour its stop token, and may run
// concurrently from any threads.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "core/connect_unary_http_client.h"
#include "core/server_error_model.h"
#include "sync/snapshot_upload_records.h"
#include "sync/sync_v5_proto_mapping.h"

namespace pandrel::sync {

class SyncV5SnapshotClient {
 public:
  // Why an operation failed. Cases in this order.
  class Failure final : public std::exception {
   public:
    struct Transport {
      std::exception_ptr error;
    };
    struct Status {
      int code = 0;
      std::optional<std::string> message;
      friend bool operator==(const Status&, const Status&) = default;
    };
    using Value = std::variant<Transport, core::SharedErrorPayload, Status, SyncV5ProtoMismatch>;

    explicit Failure(Value value) : value_(std::move(value)) {}

    const Value& value() const { return value_; }
    // The case's payload, or null for another case.
    const std::exception_ptr* transport() const;
    const core::SharedErrorPayload* refused() const { return std::get_if<core::SharedErrorPayload>(&value_); }
    const Status* status() const { return std::get_if<Status>(&value_); }
    const SyncV5ProtoMismatch* invalidResponse() const { return std::get_if<SyncV5ProtoMismatch>(&value_); }

    const char* what() const noexcept override;

   private:
    Value value_;
  };

  // The caller's send step (see ConnectUnaryHTTPClient::Perform); it reports a failed exchange as
  // the reply's `error` or by throwing.
  using Perform = core::ConnectUnaryHTTPClient::Perform;

  // `baseURL` is the service's address, used unchanged. Never fails.
  SyncV5SnapshotClient(std::string baseURL, Perform perform);

  SyncV5SnapshotStartResponse start(const SyncV5SnapshotStartRequest& request, std::stop_token stop = {}) const;
  SyncV5SnapshotPresignPartsResponse presignParts(const std::string& snapshotId,
                                                  const SyncV5SnapshotPresignPartsRequest& request,
                                                  std::stop_token stop = {}) const;
  // Each part's `ivB64` and then `authTagB64` must be strict standard base64; the first bad text
  // fails the operation with invalidResponse "iv" or "auth_tag" before anything is sent.
  SyncV5SnapshotFinalizeResponse finalize(const std::string& snapshotId, const SyncV5SnapshotFinalizeRequest& request,
                                          std::stop_token stop = {}) const;

  // The call headers of every operation: "x-pandrel-sync-delivery" with the one value "ordered-v1",
  // made once per process.
  static const rpc::Headers& deliveryHeaders();

 private:
  std::shared_ptr<v1::SnapshotServiceClient> service_;
};

}  // namespace pandrel::sync
