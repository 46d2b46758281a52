// SyncUploadTransport: the network work of a bootstrap snapshot upload.
//
//   - Snapshot calls (start, presign; finalize in the executor) go through authorizedCall(): the
//     bearer token from a per-call LockedAccessToken, the call's idle time-out, one token refresh
//     and resend on HTTP 401, the transient retry loop of `transientRetryPolicy` with one
//     "sync_api_request_retry" line per retry, and an "api" breadcrumb per answer. Every answer
//     also passes the plain transport's service-wide handling (426, device revoked).
//   - The presign answer is checked part by part, and with upload verification "s3_sha256_v1" the
//     headers each pre-signed URL was signed with must be exactly the three the staged part
//     implies (validateSignedUploadHeaders()).
//   - uploadPart() streams one staged part file by PUT to its pre-signed URL, with no credentials,
//     up to three attempts with waits of 1 s and 2 s, and reads storage's error bodies.
//
// Every failure the caller sees is an UploadError (upload_error.h), a transport error
// (connect::HTTPError) passed through, runtime::CancellationError when the stop token ended a
// transfer or a wait, or SnapshotStartFailure from startSnapshot().
//
// A transport is an immutable value; copies are equivalent. Its calls block the calling thread, run
// on any thread and in parallel, and honour the given stop token: a stop ends a transfer or a wait
// at once. Waits and instants come from `clock`, so tests run the retries in virtual time.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/http_client.h"
#include "core/crash_report_redaction.h"
#include "core/log.h"
#include "core/transient_request_retry.h"
#include "crypto/secret_bytes.h"
#include "runtime/clock.h"
#include "sync/snapshot_upload_records.h"
#include "sync/sync_v5_snapshot_client.h"
#include "sync/upload_error.h"

namespace pandrel::syncrun {

using sync::SyncV5SnapshotClient;
using sync::SyncV5SnapshotPresignedPart;
using sync::SyncV5SnapshotPresignPart;
using sync::SyncV5SnapshotStartRequest;
using sync::SyncV5SnapshotStartResponse;
using sync::SyncV5UploadHeaders;

// Records a crash-report breadcrumb for an API answer (category "api", data "route", "status",
// "ms"); the application's addAPIResponseBreadcrumb. Must be safe from any thread.
using APIResponseBreadcrumbSink =
    std::function<void(std::string_view category, const CrashBreadcrumbFilter::Data& data)>;

// One access token behind a lock, shared by the attempts of one snapshot call: each attempt reads
// it, a refresh replaces it. Dropped with the call; a refreshed token never goes back to the caller
// (the keychain keeps it). Kept in wiped storage, as are the copies get() hands out.
class LockedAccessToken {
 public:
  explicit LockedAccessToken(crypto::SecretBytes token) : token_(std::move(token)) {}
  crypto::SecretBytes get() const {
    std::lock_guard lock(mutex_);
    return token_.clone();
  }
  void set(crypto::SecretBytes token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  crypto::SecretBytes token_;
};

// Where fetchSyncAccessToken() gets its token. Defaults: ServerConfiguration::baseURL(), the shared
// URL session, the system clock.
struct SyncAccessTokenSource {
  std::optional<std::string> baseURL;
  std::shared_ptr<connect::HTTPClient> session;
  std::shared_ptr<runtime::Clock> clock;
};

// A bearer access token, in wiped storage, from AccessTokenProvider::requireAccessToken, under
// `policy`'s retry loop (refreshFailed is retried, and network when the policy counts its error as
// transient). Failures:
// notAuthenticated -> authenticationRequired; refreshFailed, invalidResponse ->
// accessTokenRefreshFailed; locked -> keychainLocked("Keychain locked; unlock to continue
// syncing."); network -> its transport error itself, else httpError(-1, its description); anything
// else, a cancelled wait included, -> httpError(-1, its description).
crypto::SecretBytes fetchSyncAccessToken(const core::TransientRequestRetryPolicy& policy,
                                         const SyncAccessTokenSource& source = {}, std::stop_token stop = {});

struct SyncUploadTransport {
  // Yields a fresh access token after the service rejected one.
  using RefreshAccessToken = std::function<crypto::SecretBytes(std::stop_token)>;

  // The start call found the snapshot already finalized. Only startSnapshot() throws it.
  class SnapshotStartFailure final : public std::exception {
   public:
    enum class Kind { alreadyFinalized };
    static SnapshotStartFailure alreadyFinalized() { return SnapshotStartFailure(); }
    Kind kind() const { return Kind::alreadyFinalized; }
    const char* what() const noexcept override { return "The snapshot was already finalized."; }
    friend bool operator==(const SnapshotStartFailure&, const SnapshotStartFailure&) { return true; }
  };

  // One staged part file to upload.
  struct PartFile {
    std::filesystem::path fileURL;
    std::int64_t sizeBytes = 0;  // the file's expected size, and the bytes sent
    std::int64_t partNumber = 0;
  };

  // The upload kind, written as upload_kind in every line of the upload path.
  std::string label;
  // Sends every request: the snapshot calls and the part PUTs.
  std::shared_ptr<connect::HTTPClient> session;
  // Idle time-out of each start and presign request (and finalize's default).
  double apiRequestTimeoutSeconds = 30;
  // Idle time-out of each part PUT.
  double partUploadTimeoutSeconds = 120;
  Logger logger = PandrelLog::logger(PandrelLogCategory::syncUpload);
  core::TransientRequestRetryPolicy transientRetryPolicy = core::TransientRequestRetryPolicy::syncAPI();
  RefreshAccessToken refreshAccessToken;
  // The API base URL the snapshot client calls.
  std::string baseURL;
  // Receives a breadcrumb per API answer; none records nothing.
  APIResponseBreadcrumbSink addAPIResponseBreadcrumb;
  // Times the retries' waits, the part uploads' waits and the elapsed milliseconds.
  std::shared_ptr<runtime::Clock> clock = runtime::Clock::system();

  // "bootstrap": the bootstrap session, 30 s and 120 s, the "sync-upload" logger, syncAPI,
  // refreshAccessTokenDefault(), ServerConfiguration::baseURL(), the application's
  // addAPIResponseBreadcrumb (crash_reporting.h), the system clock. Made once, on first use.
  static const SyncUploadTransport& shared();

  // The URL session of the shared transport, made once: at most 6 connections per host, 120 s idle
  // and 240 s whole-transfer limits, no response caching.
  static std::shared_ptr<connect::HTTPClient> bootstrapURLSession();

  // "content-length", "content-type", "x-amz-checksum-sha256".
  static const std::set<std::string>& signedUploadHeaderNames();

  // The refresh of the shared transport: marks the current access token as rejected, then returns
  // fetchSyncAccessToken(syncAPI, source).
  static RefreshAccessToken refreshAccessTokenDefault(SyncAccessTokenSource source = {});

  // StartSnapshotUpload with `accessToken`; the answer unchanged. Throws SnapshotStartFailure for a
  // refusal SYNC/SNAPSHOT_FINALIZED, else as mapSnapshotFailure(); an answer without a snapshot id
  // is unreadable ("Unreadable snapshot_start answer: snapshot_id").
  SyncV5SnapshotStartResponse startSnapshot(const SyncV5SnapshotStartRequest& request,
                                            const crypto::SecretBytes& accessToken, std::stop_token stop = {}) const;

  // PresignSnapshotParts for `parts` (one per part to upload), with their sizes and digests and a
  // check of every signed header when `uploadVerification` is exactly "s3_sha256_v1". Returns one
  // entry per requested part; a duplicate, unexpected or missing part in the answer fails with
  // httpError(-1, ...).
  std::map<std::int64_t, SyncV5SnapshotPresignedPart> presignParts(
      const std::string& snapshotId, const std::vector<SyncV5SnapshotPresignPart>& parts,
      const std::optional<std::string>& uploadVerification, const crypto::SecretBytes& accessToken,
      std::stop_token stop = {}) const;

  // The perform step of a SyncV5SnapshotClient whose calls carry the token of `token` under the
  // operation label ("snapshot_start", "snapshot_presign", "snapshot_finalize").
  SyncV5SnapshotClient::Perform authorizedCall(std::string operation, double timeoutSeconds,
                                               std::shared_ptr<LockedAccessToken> token) const;

  // The signed headers of a pre-signed part, names lower-cased, after the checks: only the three
  // names, each once (in any letter case); content-length exactly `expectedContentLength` in
  // decimal; content-type exactly "application/octet-stream"; x-amz-checksum-sha256 strict base64
  // of 32 bytes, equal to `expectedSHA256` (hex, any case) when given; with `requireAll`, all three
  // present. Failures are httpError(-1, sentence).
  static SyncV5UploadHeaders validateSignedUploadHeaders(const std::optional<SyncV5UploadHeaders>& headers,
                                                         std::int64_t expectedContentLength,
                                                         const std::optional<std::string>& expectedSHA256,
                                                         bool requireAll);

  // The error to throw for a failed snapshot call with that operation label: the perform step's
  // own error unchanged; SnapshotStartFailure for a start refused SYNC/SNAPSHOT_FINALIZED;
  // UploadError::fromServerAnswer for a refusal or a status; httpError(-1, "Unreadable <operation>
  // answer: <field>") for an answer that does not decode.
  static std::exception_ptr mapSnapshotFailure(const SyncV5SnapshotClient::Failure& failure,
                                               std::string_view operation);

  // Refuses a pre-signed URL that is not storage over HTTP: only https, or plain http when the
  // service's own base URL is on this machine (the stand-in). Any other scheme libcurl knows (file,
  // ftp, scp, smb, ...) would let an answer make the PUT write wherever it names. Throws
  // httpError(-1, "Unsupported presigned URL for part N"), or "Invalid presigned URL for part N"
  // for a URL without a scheme and a host.
  static void checkPresignedURL(std::string_view uploadURL, std::string_view serviceBaseURL, std::int64_t partNumber);

  // PUTs the part file to the pre-signed URL; returns once storage accepted it (200 to 299).
  // Checks the file, the URL (checkPresignedURL() against `baseURL`) and the signed headers first (httpError(-1, ...) at once, nothing sent), then
  // makes up to three attempts, retrying every failure but cancellation. Throws UploadError (a
  // storage status as a storage answer), a transport error, or runtime::CancellationError.
  void uploadPart(const PartFile& part, const SyncV5SnapshotPresignedPart& presigned, std::stop_token stop = {}) const;

  // The message an error answer's body carries: a JSON object's first non-empty "message",
  // "error" or "detail"; else the UTF-8 text trimmed, as "Message (Code)" of an XML <Error>
  // document, or with every run of white space made one space; none for an empty or unreadable
  // body. Any bytes are safe input.
  static std::optional<std::string> serverErrorMessage(std::string_view body);
  // The trimmed text between the first "<name>" and the first "</name>" of `text` (case-sensitive),
  // when both exist in that order and it is not empty.
  static std::optional<std::string> xmlElementText(std::string_view name, std::string_view text);
};

}  // namespace pandrel::syncrun
