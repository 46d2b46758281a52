// One staged part file PUT to its pre-signed storage URL: checks made once, then up to three
// attempts with waits of 1 s and 2 s between them.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/url.h"
#include "sync/sync_upload_transport.h"

namespace pandrel::syncrun {
namespace {

using connect::HTTPError;

constexpr int kMaxAttempts = 3;

// The scheme, host and port of a URL: what a storage answer names as its origin, never the
// signature in the query.
std::string originOf(const core::URL& url) {
  std::string origin = url.scheme().value_or("") + "://" + url.host().value_or("");
  if (url.port()) origin += ":" + std::to_string(*url.port());
  return origin;
}

bool isLoopbackHost(std::string host) {
  host = core::asciiLowercase(host);
  return host == "localhost" || host == "::1" || host == "127.0.0.1" ||
         (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos);
}

bool isCancellation(const std::exception_ptr& error) {
  if (core::errorIs<runtime::CancellationError>(error)) return true;
  const auto transport = core::errorAs<HTTPError>(error);
  return transport && transport->code == HTTPError::Code::cancelled;
}

// The text of an attempt's error for the retry line.
std::string errorText(const std::exception_ptr& error) {
  if (const auto upload = core::errorAs<UploadError>(error)) return upload->errorDescription();
  return core::bridgeError(error).description;
}

}  // namespace

void SyncUploadTransport::checkPresignedURL(std::string_view uploadURL, std::string_view serviceBaseURL,
                                            std::int64_t partNumber) {
  const std::string number = std::to_string(partNumber);
  const auto url = core::URL::parse(uploadURL);
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) {
    throw UploadError::httpError(-1, "Invalid presigned URL for part " + number);
  }
  const std::string scheme = core::asciiLowercase(*url->scheme());
  if (scheme == "https") return;
  if (scheme == "http") {
    const auto base = core::URL::parse(serviceBaseURL);
    if (base && base->host() && isLoopbackHost(*base->host())) return;
  }
  throw UploadError::httpError(-1, "Unsupported presigned URL for part " + number);
}

void SyncUploadTransport::uploadPart(const PartFile& part, const SyncV5SnapshotPresignedPart& presigned,
                                     std::stop_token stop) const {
  const std::string number = std::to_string(part.partNumber);
  std::error_code existsError;
  if (!std::filesystem::exists(part.fileURL, existsError)) {
    throw UploadError::httpError(-1, "Missing staged payload for part " + number);
  }
  if (presigned.partNumber() != part.partNumber) {
    throw UploadError::httpError(-1, "Presigned part " + std::to_string(presigned.partNumber()) +
                                         " does not match staged part " + number);
  }
  struct stat info {};
  if (::stat(part.fileURL.c_str(), &info) != 0) {
    throw UploadError::httpError(-1, "Unable to inspect staged payload for part " + number + ": " +
                                         std::strerror(errno));
  }
  const bool regular = S_ISREG(info.st_mode);
  const std::int64_t foundSize = regular ? static_cast<std::int64_t>(info.st_size) : -1;
  if (!regular || foundSize != part.sizeBytes) {
    throw UploadError::httpError(-1, "Staged payload size mismatch for part " + number + ": expected " +
                                         std::to_string(part.sizeBytes) + ", found " + std::to_string(foundSize));
  }
  checkPresignedURL(presigned.uploadURL(), baseURL, part.partNumber);
  const SyncV5UploadHeaders signedHeaders =
      validateSignedUploadHeaders(presigned.uploadHeaders(), part.sizeBytes, std::nullopt, false);
  const auto url = core::URL::parse(presigned.uploadURL());

  // One attempt: returns on a 2xx answer, throws otherwise.
  auto attempt = [&] {
    connect::HTTPRequest request;
    request.url = presigned.uploadURL();
    request.method = "PUT";
    request.idleTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(partUploadTimeoutSeconds * 1000));
    request.headers["Content-Type"] = {"application/octet-stream"};
    request.headers["Content-Length"] = {std::to_string(part.sizeBytes)};
    for (const auto& [name, value] : signedHeaders) {
      for (auto it = request.headers.begin(); it != request.headers.end();) {
        it = connect::lowerCaseHeaderName(it->first) == name ? request.headers.erase(it) : std::next(it);
      }
      request.headers[name] = {value};
    }
    request.bodyFile = part.fileURL;
    request.maxResponseBytes = 4 * 1024;  // storage answers a PUT with nothing, or a short error document

    const runtime::Instant start = clock->now();
    const connect::HTTPResponse reply = session->perform(request, stop);
    if (reply.error) {
      if (stop.stop_requested() || reply.error->code == HTTPError::Code::cancelled) throw runtime::CancellationError();
      throw *reply.error;
    }
    if (reply.statusCode <= 0) throw UploadError::httpError(-1, "Invalid part upload response");
    if (reply.statusCode < 200 || reply.statusCode > 299) {
      throw UploadError::storageHTTPError(reply.statusCode, serverErrorMessage(reply.body).value_or("Part upload failed"),
                                          originOf(*url));
    }
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
    const std::int64_t bytesPerSecond =
        elapsed > 0 ? static_cast<std::int64_t>(static_cast<double>(part.sizeBytes) / static_cast<double>(elapsed) * 1000.0)
                    : part.sizeBytes;
    logger.debug(
        "sync_part_upload_completed upload_kind=%{public}s part=%{public}ld status_code=%{public}ld "
        "bytes=%{public}ld elapsed_ms=%{public}ld bytes_per_second=%{public}ld",
        label, part.partNumber, static_cast<std::int64_t>(reply.statusCode), part.sizeBytes, elapsed, bytesPerSecond);
  };

  for (int attemptNumber = 1;; ++attemptNumber) {
    logger.debug("sync_part_upload_started upload_kind=%{public}s part=%{public}ld bytes=%{public}ld attempt=%{public}ld",
                 label, part.partNumber, part.sizeBytes, static_cast<std::int64_t>(attemptNumber));
    std::exception_ptr failure;
    try {
      attempt();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (isCancellation(failure)) std::rethrow_exception(failure);
    if (stop.stop_requested()) std::rethrow_exception(failure);
    logger.error("sync_part_upload_retry upload_kind=%{public}s part=%{public}ld attempt=%{public}ld error=%{private}s",
                 label, part.partNumber, static_cast<std::int64_t>(attemptNumber), errorText(failure));
    if (attemptNumber >= kMaxAttempts) std::rethrow_exception(failure);
    const double waitSeconds = std::min(static_cast<double>(1 << (attemptNumber - 1)), 6.0);
    clock->sleepFor(runtime::durationFromSeconds(waitSeconds), stop);
  }
}

}  // namespace pandrel::syncrun
