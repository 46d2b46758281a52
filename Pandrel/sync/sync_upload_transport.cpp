/*
 * Gets access tokens, starts snapshots, presigns their parts and checks the signed headers before
 * a part is sent. startSnapshot() and presignParts() each put a copy of the caller's token behind
 * a lock and build a snapshot client whose requests run through authorizedCall(), which does the
 * retries and the token refresh. What the client throws as a Failure goes through
 * mapSnapshotFailure() to become the error the caller sees. The start has to come first, because
 * presigning needs the snapshot id it returns. The shared transport and its session are built once
 * on first use, and the locked token is the state that the attempts of one call change between
 * them.
 */
#include "sync/sync_upload_transport.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/access_token_provider.h"
#include "core/bearer_header.h"
#include "core/connect/curl_http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/log_hash.h"
#include "core/server_configuration.h"
#include "crash_reporting.h"
#include "crypto/encoding.h"

namespace pandrel::syncrun {
namespace {

using connect::HTTPError;
using connect::HTTPRequest;
using connect::HTTPResponse;
using core::TransientRequestRetryPolicy;
using sync::SyncV5SnapshotPresignPartsRequest;
using sync::SyncV5SnapshotPresignPartsResponse;
namespace SyncV5UploadVerification = sync::SyncV5UploadVerification;

// Fractions of a millisecond are cut off, not rounded: 1.5 s gives 1500 ms, and 0.0015 s gives 1
// ms.
std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::int64_t wholeMillisecondsSince(const runtime::Clock& clock, runtime::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// The comma is added only once there is text before it: {2, 5} gives "2,5", and an empty list
// gives an empty string.
std::string joinedNumbers(const std::vector<std::int64_t>& numbers) {
  std::string out;
  for (const std::int64_t number : numbers) out += (out.empty() ? "" : ",") + std::to_string(number);
  return out;
}

// The request the client built, as one attempt sends it: the bearer token in place of any
// Authorization it had, the bound idle time-out, the session's whole-transfer limit.
HTTPRequest withBearer(const HTTPRequest& request, const crypto::SecretBytes& token, double timeoutSeconds) {
  // Works on a copy, so the client's request stays unchanged and a resend can carry a different
  // token.
  HTTPRequest sent = request;
  core::setBearerToken(sent.headers, "Authorization", token);
  sent.timeout = std::nullopt;
  sent.idleTimeout = millisecondsOf(timeoutSeconds);
  return sent;
}

// A transfer that ended without an answer: cancellation when the stop token asked for it, else the
// transport error itself.
[[noreturn]] void throwTransferFailure(const HTTPError& error, const std::stop_token& stop) {
  // The stop token is checked first because a transfer ended by a stop may report some other
  // transport error. Without that check a cancelled run could look like a network failure and be
  // retried.
  if (stop.stop_requested() || error.code == HTTPError::Code::cancelled) throw runtime::CancellationError();
  throw error;
}

// Signs, spaces and the empty string are refused. The plain character range does not depend on the
// locale.
bool isDecimalText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- The shared transport and its session

std::shared_ptr<connect::HTTPClient> SyncUploadTransport::bootstrapURLSession() {
  // The client is built once, and callers share it, so the limit of six connections per host
  // covers their transfers together and not each caller separately.
  static const auto session = [] {
    connect::CurlHTTPClientOptions options;
    options.maxConnectionsPerHost = 6;
    options.idleTimeout = std::chrono::seconds(120);
    options.defaultTimeout = std::chrono::seconds(240);
    return std::make_shared<connect::CurlHTTPClient>(options);
  }();
  return session;
}

const SyncUploadTransport& SyncUploadTransport::shared() {
  // The settings are read once, on first use. The base URL is stored as a string, so a later
  // change of the server configuration does not reach this transport.
  static const SyncUploadTransport transport = [] {
    SyncUploadTransport made;
    made.label = "bootstrap";
    made.session = bootstrapURLSession();
    made.apiRequestTimeoutSeconds = 30;
    made.partUploadTimeoutSeconds = 120;
    made.logger = PandrelLog::logger(PandrelLogCategory::syncUpload);
    made.transientRetryPolicy = TransientRequestRetryPolicy::syncAPI();
    made.refreshAccessToken = refreshAccessTokenDefault();
    made.baseURL = core::ServerConfiguration::baseURL();
    made.addAPIResponseBreadcrumb = shell::addAPIResponseBreadcrumb;
    made.clock = runtime::Clock::system();
    return made;
  }();
  return transport;
}

const std::set<std::string>& SyncUploadTransport::signedUploadHeaderNames() {
  // The names must be in lower case, because validateSignedUploadHeaders() lower-cases a header's
  // name before looking it up here.
  static const std::set<std::string> names{"content-length", "content-type", "x-amz-checksum-sha256"};
  return names;
}

// ---- Access tokens

crypto::SecretBytes fetchSyncAccessToken(const TransientRequestRetryPolicy& policy,
                                         const SyncAccessTokenSource& source, std::stop_token stop) {
  using core::AccessTokenProviderError;
  const std::string baseURL = source.baseURL.value_or(core::ServerConfiguration::baseURL());
  const auto session = source.session ? source.session : core::sharedURLSession();
  const auto clock = source.clock ? source.clock : runtime::Clock::system();

  core::TransientRequestRetry::Options options;
  options.sleep = core::TransientRequestRetry::sleepOn(clock);
  options.clock = core::TransientRequestRetry::clockOn(clock);
  options.stop = stop;
  // An error that is not an AccessTokenProviderError ends the loop at once. So do a locked
  // keychain, a missing sign-in and an invalid response, where another attempt is not expected to
  // help.
  options.isTransientError = [](const std::exception_ptr& error, const TransientRequestRetryPolicy& policy) {
    const auto failure = core::errorAs<AccessTokenProviderError>(error);
    if (!failure) return false;
    switch (failure->kind()) {
      case AccessTokenProviderError::Kind::refreshFailed: return true;
      case AccessTokenProviderError::Kind::network: return policy.isTransientTransportError(failure->underlyingError());
      default: return false;
    }
  };
  try {
    return core::TransientRequestRetry::perform<crypto::SecretBytes>(policy, options, [&](std::int64_t) {
      // The provider is asked afresh on each attempt. It is not given the stop token, which
      // reaches the loop through options.stop.
      return core::TransientRequestAttempt<crypto::SecretBytes>::value(
          core::AccessTokenProvider::requireAccessToken(baseURL, session));
    });
  } catch (const AccessTokenProviderError& failure) {
    switch (failure.kind()) {
      case AccessTokenProviderError::Kind::notAuthenticated: throw UploadError::authenticationRequired();
      case AccessTokenProviderError::Kind::refreshFailed:
      case AccessTokenProviderError::Kind::invalidResponse: throw UploadError::accessTokenRefreshFailed();
      case AccessTokenProviderError::Kind::locked:
        throw UploadError::keychainLocked("Keychain locked; unlock to continue syncing.");
      case AccessTokenProviderError::Kind::network:
        // A transport error is rethrown with its own type, so callers can still tell it from a
        // service answer. Other causes keep only their description.
        if (auto transport = core::errorAs<HTTPError>(failure.underlyingError())) throw *transport;
        throw UploadError::httpError(-1, core::bridgeError(failure.underlyingError()).description);
    }
    // Each case above throws, so this is reached only by a kind that has no case, and it is then
    // treated like a failed refresh.
    throw UploadError::accessTokenRefreshFailed();
  } catch (...) {
    // Takes whatever is not an AccessTokenProviderError. The UploadErrors thrown in the handler
    // above do not come through here, since handlers of the same try block do not catch each
    // other's exceptions.
    throw UploadError::httpError(-1, core::bridgeError(std::current_exception()).description);
  }
}

SyncUploadTransport::RefreshAccessToken SyncUploadTransport::refreshAccessTokenDefault(SyncAccessTokenSource source) {
  return [source = std::move(source)](std::stop_token stop) {
    // Has to come before the fetch: otherwise the provider could hand back the same cached token
    // that the service has just rejected.
    core::AccessTokenProvider::invalidateCachedAccessToken();
    return fetchSyncAccessToken(TransientRequestRetryPolicy::syncAPI(), source, std::move(stop));
  };
}

// ---- The authorised call

SyncV5SnapshotClient::Perform SyncUploadTransport::authorizedCall(std::string operation, double timeoutSeconds,
                                                                  std::shared_ptr<LockedAccessToken> token) const {
  // The transport is captured by value and the token by shared pointer, so the returned function
  // does not depend on the lifetime of this object. The attempts of a call see one token,
  // including one that a refresh has replaced.
  return [transport = *this, operation = std::move(operation), timeoutSeconds, token = std::move(token)](
             const HTTPRequest& request, std::stop_token stop) -> HTTPResponse {
    // Used only in the retry log line; the request itself is sent with its method untouched.
    const std::string method = request.method.empty() ? "POST" : request.method;
    const runtime::Clock& clock = *transport.clock;

    // One exchange: an HTTP answer, or the attempt fails.
    auto send = [&](const crypto::SecretBytes& bearer) {
      // Taken per exchange, so the breadcrumb's time leaves out retry waits, and a resend after a
      // 401 is timed and recorded on its own.
      const runtime::Instant start = clock.now();
      HTTPResponse reply = transport.session->perform(withBearer(request, bearer, timeoutSeconds), stop);
      // The transport error is looked at before the status, because a failed transfer has no
      // meaningful status. A reply with neither an error nor a positive status counts as invalid.
      if (reply.error) throwTransferFailure(*reply.error, stop);
      if (reply.statusCode <= 0) throw UploadError::httpError(-1, "Invalid response");
      reply = core::ConnectUnaryHTTPClient::handleResponse(std::move(reply));
      if (transport.addAPIResponseBreadcrumb) {
        transport.addAPIResponseBreadcrumb(
            "api", {{"route", operation}, {"status", reply.statusCode}, {"ms", wholeMillisecondsSince(clock, start)}});
      }
      return reply;
    };

    core::TransientRequestRetry::Options options;
    options.sleep = core::TransientRequestRetry::sleepOn(transport.clock);
    options.clock = core::TransientRequestRetry::clockOn(transport.clock);
    options.stop = stop;
    // Capturing locals by reference works because perform() blocks until the last attempt is over,
    // so they outlive the callback.
    options.onRetry = [&](const core::TransientRequestRetryEvent& event) {
      transport.logger.debug(
          "sync_api_request_retry upload_kind=%{public}s method=%{public}s attempt=%{public}ld delay_ms=%{public}ld "
          "reason=%{public}s",
          transport.label, method, event.attempt, static_cast<std::int64_t>(event.delaySeconds * 1000),
          event.reason.logDescription());
    };
    return core::TransientRequestRetry::perform<HTTPResponse>(
        transport.transientRetryPolicy, options, [&](std::int64_t) {
          HTTPResponse reply = send(token->get());
          // The refresh belongs to the attempt, not to the whole call. After 401, refresh and 503,
          // the retry policy judges the 503, and a further attempt starts with the new token. A
          // refresh that throws ends the attempt without a resend.
          if (reply.statusCode == 401) {
            // One refresh and one resend; a second 401 is the answer.
            token->set(transport.refreshAccessToken(stop));
            reply = send(token->get());
          }
          // The status and the retry delay are read before the reply is moved. Reading them inside
          // the call below could see a moved-from reply, since the order in which arguments are
          // evaluated is not fixed.
          const int status = reply.statusCode;
          const auto retryAfter = core::transientRetryAfterSeconds(reply);
          return core::TransientRequestAttempt<HTTPResponse>::httpResponse(std::move(reply), status, retryAfter);
        });
  };
}

std::exception_ptr SyncUploadTransport::mapSnapshotFailure(const SyncV5SnapshotClient::Failure& failure,
                                                           std::string_view operation) {
  // The stored exception is returned as it is, so a cancellation or an UploadError thrown inside
  // authorizedCall() keeps its type on the way out of the client.
  if (const auto* transport = failure.transport()) return *transport;
  if (const auto* payload = failure.refused()) {
    // The operation is part of the test: the same code in answer to a presign call becomes an
    // ordinary UploadError.
    if (operation == "snapshot_start" && payload->code == core::AppErrorCode::syncSnapshotFinalized) {
      return std::make_exception_ptr(SnapshotStartFailure::alreadyFinalized());
    }
    return std::make_exception_ptr(UploadError::fromServerAnswer(payload->status, payload->message, *payload));
  }
  if (const auto* status = failure.status()) {
    return std::make_exception_ptr(UploadError::fromServerAnswer(status->code, status->message, std::nullopt));
  }
  const auto* mismatch = failure.invalidResponse();
  return std::make_exception_ptr(UploadError::httpError(
      -1, "Unreadable " + std::string(operation) + " answer: " + (mismatch ? mismatch->field : std::string())));
}

// ---- Start and presign

SyncV5SnapshotStartResponse SyncUploadTransport::startSnapshot(const SyncV5SnapshotStartRequest& request,
                                                               const crypto::SecretBytes& accessToken,
                                                               std::stop_token stop) const {
  static constexpr std::string_view operation = "snapshot_start";
  // The client gets a clone of the token, so a refresh during this call replaces the clone and
  // leaves the caller's token as it was.
  const SyncV5SnapshotClient client(
      baseURL, authorizedCall(std::string(operation), apiRequestTimeoutSeconds,
                              std::make_shared<LockedAccessToken>(accessToken.clone())));
  std::optional<SyncV5SnapshotStartResponse> started;
  try {
    started.emplace(client.start(request, std::move(stop)));
  } catch (const SyncV5SnapshotClient::Failure& failure) {
    std::rethrow_exception(mapSnapshotFailure(failure, operation));
  }
  // Every later call names the snapshot: an answer without one is unreadable, not a snapshot.
  if (started->snapshotId().empty()) {
    // Raised as a field mismatch so that a missing id reads the same as any other answer that
    // cannot be decoded.
    std::rethrow_exception(mapSnapshotFailure(SyncV5SnapshotClient::Failure(sync::SyncV5ProtoMismatch("snapshot_id")),
                                              operation));
  }
  return std::move(*started);
}

std::map<std::int64_t, SyncV5SnapshotPresignedPart> SyncUploadTransport::presignParts(
    const std::string& snapshotId, const std::vector<SyncV5SnapshotPresignPart>& parts,
    const std::optional<std::string>& uploadVerification, const crypto::SecretBytes& accessToken,
    std::stop_token stop) const {
  static constexpr std::string_view operation = "snapshot_presign";
  // An empty optional or any other text counts as not verified. The request then carries part
  // numbers alone, and the signed headers are not checked here.
  const bool verified = uploadVerification == SyncV5UploadVerification::s3SHA256V1;
  std::vector<std::int64_t> numbers;
  for (const auto& part : parts) numbers.push_back(part.partNumber());
  const SyncV5SnapshotPresignPartsRequest request(numbers, verified ? std::optional(parts) : std::nullopt);

  const SyncV5SnapshotClient client(
      baseURL, authorizedCall(std::string(operation), apiRequestTimeoutSeconds,
                              std::make_shared<LockedAccessToken>(accessToken.clone())));
  std::optional<SyncV5SnapshotPresignPartsResponse> answer;
  try {
    answer.emplace(client.presignParts(snapshotId, request, std::move(stop)));
  } catch (const SyncV5SnapshotClient::Failure& failure) {
    std::rethrow_exception(mapSnapshotFailure(failure, operation));
  }

  // Holds pointers into the caller's `parts`, which stay valid because the vector is not changed
  // during the call. A number listed twice is refused, since the result has room for one entry per
  // number.
  std::map<std::int64_t, const SyncV5SnapshotPresignPart*> requested;
  for (const auto& part : parts) {
    if (!requested.emplace(part.partNumber(), &part).second) {
      throw UploadError::httpError(-1, "Duplicate requested part " + std::to_string(part.partNumber()));
    }
  }
  std::map<std::int64_t, SyncV5SnapshotPresignedPart> result;
  for (const auto& presigned : answer->parts()) {
    const std::int64_t number = presigned.partNumber();
    if (result.count(number)) throw UploadError::httpError(-1, "Duplicate presigned part " + std::to_string(number));
    const auto wanted = requested.find(number);
    if (wanted == requested.end()) {
      throw UploadError::httpError(-1, "Unexpected presigned part " + std::to_string(number));
    }
    if (verified) {
      // Called for its checks only. The lower-cased map it returns is dropped, and the part goes
      // into the result as the service sent it.
      validateSignedUploadHeaders(presigned.uploadHeaders(), wanted->second->sizeBytes(), wanted->second->sha256(),
                                  true);
    }
    result.emplace(number, presigned);
  }
  // Unexpected and repeated numbers have already been refused, so comparing sizes is enough to
  // find a gap. With parts 1, 2 and 3 requested and 1 and 3 answered, 2 is less than 3 and the
  // error names part 2.
  if (result.size() < requested.size()) {
    std::vector<std::int64_t> missing;
    for (const auto& [number, part] : requested) {
      if (!result.count(number)) missing.push_back(number);
    }
    throw UploadError::httpError(-1, "Missing presigned responses for parts " + joinedNumbers(missing));
  }
  return result;
}

// ---- Signed headers

SyncV5UploadHeaders SyncUploadTransport::validateSignedUploadHeaders(const std::optional<SyncV5UploadHeaders>& headers,
                                                                     std::int64_t expectedContentLength,
                                                                     const std::optional<std::string>& expectedSHA256,
                                                                     bool requireAll) {
  SyncV5UploadHeaders stored;
  // Absent headers are handled as an empty set, which passes when requireAll is false and
  // otherwise fails at content-length.
  for (const auto& [name, value] : headers.value_or(SyncV5UploadHeaders{})) {
    const std::string key = connect::lowerCaseHeaderName(name);
    if (!signedUploadHeaderNames().count(key)) throw UploadError::httpError(-1, "Unsupported signed upload header " + name);
    // The key is already lower-cased, so "Content-Type" and "content-type" together count as a
    // duplicate even though the incoming map may hold both.
    if (!stored.emplace(key, value).second) throw UploadError::httpError(-1, "Duplicate signed upload header " + name);
  }

  const std::string expectedLength = std::to_string(expectedContentLength);
  if (const auto it = stored.find("content-length"); it != stored.end()) {
    // The comparison is on text, so "0100" and "+100" do not match a staged length of 100. The
    // digit check also refuses a negative length that would equal the expected text, such as "-1".
    if (!isDecimalText(it->second) || it->second != expectedLength) {
      throw UploadError::httpError(-1, "Signed upload length " + it->second + " does not match staged length " +
                                           expectedLength);
    }
  } else if (requireAll) {
    throw UploadError::httpError(-1, "Missing signed content-length header");
  }

  if (const auto it = stored.find("content-type"); it != stored.end()) {
    // An exact match: different letter case or an added parameter such as a charset is refused.
    if (it->second != "application/octet-stream") {
      throw UploadError::httpError(-1, "Unexpected signed content type " + it->second);
    }
  } else if (requireAll) {
    throw UploadError::httpError(-1, "Missing signed content-type header");
  }

  if (const auto it = stored.find("x-amz-checksum-sha256"); it != stored.end()) {
    const auto digest = crypto::base64_decode(it->second);
    // A SHA-256 digest is 32 bytes long, so anything that decodes to another length is refused
    // even when there is no expected digest to compare with.
    if (!digest || digest->size() != 32) throw UploadError::httpError(-1, "Invalid signed SHA-256 checksum");
    // The signed value is base64 and the expected one is hex, so the decoded bytes are written as
    // lower-case hex first. lowerCaseHeaderName() serves here only to lower the expected text, so
    // "AB12" and "ab12" compare equal.
    if (expectedSHA256 && LowercaseHex::string(*digest) != connect::lowerCaseHeaderName(*expectedSHA256)) {
      throw UploadError::httpError(-1, "Signed SHA-256 checksum does not match staged part");
    }
  } else if (requireAll) {
    throw UploadError::httpError(-1, "Missing signed SHA-256 checksum header");
  }
  // When requireAll is false, the result may hold fewer than the three headers, or none.
  return stored;
}

}  // namespace pandrel::syncrun
