/*
 * Turns the engine's output for one run into an upload session: validated ids become folder names,
 * part files are moved out of staging in sequence order, and a manifest describing them is
 * returned in memory. Staging first triggers a one-time purge of the upload root, so the flag
 * behind that purge and the folders under the root are the state the store's operations share.
 * Failures while staging reach the caller as exceptions, whereas the removals swallow file-system
 * errors. The free functions at the end manage the engine's staging folders and share no state
 * with the store.
 */
#include "sync/sync_bootstrap_session_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "crypto/encoding.h"
#include "runtime/app_folders.h"
#include "runtime/serial_queue.h"
#include "sync/uuid_text.h"

namespace pandrel::syncrun {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUploadsFolder = "SyncBootstrapUploads";
constexpr const char* kStagingFolder = "SyncBootstrapStaging";

// `what` goes into the message, so a bad batch id reads "Invalid batch id for a bootstrap upload
// folder"; the rejected name itself is left out.
void requirePlainComponent(const std::string& name, const char* what) {
  if (!isPlainPathComponent(name)) {
    throw SyncBootstrapSessionError(SyncBootstrapSessionError::Code::invalidFolderName,
                                    std::string("Invalid ") + what + " for a bootstrap upload folder");
  }
}

// Looks at the link itself, so a dangling symbolic link counts as existing and gets replaced or
// removed like a file. A status error, such as a denied search permission, counts as not existing.
bool itemExists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A missing path is no error to remove_all, and a symbolic link is removed without following it.
// Other errors are dropped, so part of the tree may remain.
void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Copies `source` into a new file `destination` (mode 0600) with plain reads and writes, so that a
// failure reports its own cause: std::filesystem::copy_file falls back to a stream copy after a
// short sendfile() and then says only "Input/output error", also when the disk is full.
void copyFileContents(const fs::path& source, const fs::path& destination) {
  // The error number is passed as an argument so that errno is read before building the exception
  // can change it.
  auto fail = [&](int error) {
    throw fs::filesystem_error("Unable to copy the bootstrap part", source, destination,
                               std::error_code(error, std::generic_category()));
  };
  // Closes the descriptor when fail() throws; a negative value, from a failed open or after the
  // handover below, is skipped.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  const Descriptor in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail(errno);
  // O_TRUNC empties a partial file left by an earlier attempt, and O_NOFOLLOW makes the open fail
  // if the last path component is a symbolic link instead of writing through it.
  Descriptor out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) fail(errno);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno);
    if (got == 0) break;
    // A write may take less than it was given: if 4096 of 65536 bytes are accepted, the next turn
    // offers the remaining 61440 from offset 4096.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out.fd, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail(errno);
      written += put;
    }
  }
  // The descriptor is taken out of its owner before closing, since a failed close throws and the
  // destructor would then close the same number again. The result is checked because some file
  // systems report a failed write first at close.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) fail(errno);
}

// Renames `source` to `destination`; across file systems (the temporary folder on a tmpfs, say) it
// copies into a partial file beside the destination, renames that into place and then removes the
// source, so the destination never holds a half-copied part.
void moveFile(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) {
    throw fs::filesystem_error("Unable to move the bootstrap part", source, destination, ec);
  }
  // For part-0.bin this is part-0.bin.partial in the same folder, hence on the same file system,
  // where the final rename can replace the destination in one step.
  fs::path partial = destination;
  partial += ".partial";
  try {
    copyFileContents(source, partial);
    fs::rename(partial, destination);
  } catch (...) {
    removeQuietly(partial);
    throw;
  }
  std::error_code ignored;
  fs::remove(source, ignored);  // what is left goes with the staging folder
}

// Nonce and tag become base64 text here, 16 and 24 characters for 12 and 16 bytes. The file name
// is passed separately because part.filePath still points into the staging folder.
SyncBootstrapSessionPart describe(const engine::PreparedSyncBootstrapBundlePart& part, std::string filename) {
  SyncBootstrapSessionPart staged;
  staged.partNumber = part.partNumber;
  staged.sequence = part.sequence;
  staged.chunkId = part.chunkId;
  staged.ivBase64 = crypto::base64_encode(part.iv);
  staged.authTagBase64 = crypto::base64_encode(part.authTag);
  staged.compressedSize = part.compressedSize;
  staged.originalSize = part.originalSize;
  staged.sizeBytes = static_cast<std::int64_t>(part.sizeBytes);
  staged.sha256 = part.sha256;
  staged.filename = std::move(filename);
  return staged;
}

}  // namespace

SyncBootstrapSessionError SyncBootstrapSessionError::missingStagingPart(std::int64_t partNumber) {
  return SyncBootstrapSessionError(Code::missingStagingPart,
                                   "Missing bootstrap staging part for part " + std::to_string(partNumber));
}

// These names would make `parent / name` something other than a child: an empty name gives the
// parent, ".." climbs out, and a leading "/" replaces the parent altogether. A NUL would cut the
// path short in system calls.
bool isPlainPathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::shared_ptr<SyncBootstrapSessionStore> SyncBootstrapSessionStore::shared() {
  static const std::shared_ptr<SyncBootstrapSessionStore> instance = create();
  return instance;
}

// The constructor is private, so make_shared cannot reach it. The store must be owned by a
// shared_ptr because removeSession() calls shared_from_this().
std::shared_ptr<SyncBootstrapSessionStore> SyncBootstrapSessionStore::create(std::optional<fs::path> baseURL,
                                                                             std::shared_ptr<runtime::Queue> queue) {
  if (!queue) {
    queue = std::make_shared<runtime::SerialQueue>(std::string(kBundleIdentifier) + ".sync-bootstrap-session");
  }
  return std::shared_ptr<SyncBootstrapSessionStore>(new SyncBootstrapSessionStore(std::move(baseURL), std::move(queue)));
}

SyncBootstrapSessionStore::SyncBootstrapSessionStore(std::optional<fs::path> baseURL,
                                                     std::shared_ptr<runtime::Queue> queue)
    : baseURL_(std::move(baseURL)), queue_(std::move(queue)) {}

fs::path SyncBootstrapSessionStore::rootDirectory() const {
  fs::path root;
  if (baseURL_) {
    root = *baseURL_;
  } else {
    const fs::path support = runtime::AppFolders::applicationSupport();
    if (support.empty()) {
      throw SyncBootstrapSessionError(SyncBootstrapSessionError::Code::applicationSupportUnavailable,
                                      "Unable to locate Application Support directory");
    }
    root = support / kUploadsFolder;
  }
  // Checked on every call, since the purge deletes the root and the next operation has to create
  // it again.
  if (!itemExists(root)) fs::create_directories(root);
  return root;
}

fs::path SyncBootstrapSessionStore::userDirectory(const std::string& userId) const {
  requirePlainComponent(userId, "user id");
  const fs::path directory = rootDirectory() / userId;
  if (!itemExists(directory)) fs::create_directories(directory);
  return directory;
}

SyncBootstrapSession SyncBootstrapSessionStore::stageSession(const engine::PreparedSyncBootstrapBundle& bundle,
                                                             const std::string& userId,
                                                             std::int64_t preferredPartSizeBytes) {
  requirePlainComponent(userId, "user id");
  requirePlainComponent(bundle.batchId, "batch id");
  // The purge must come after the name checks, so a refused id deletes nothing, and before the
  // session folder is created, which it would otherwise delete.
  removeAbandonedSessionsIfNeeded();

  const fs::path partsDirectory = userDirectory(userId) / bundle.batchId / "parts";
  fs::create_directories(partsDirectory);
  const fs::path stagingDirectory(bundle.stagingDirectoryPath);

  // Sorting pointers leaves the caller's bundle in its own order and copies no part; sequences 2,
  // 0, 1 are visited as 0, 1, 2.
  std::vector<const engine::PreparedSyncBootstrapBundlePart*> ordered;
  ordered.reserve(bundle.parts.size());
  for (const auto& part : bundle.parts) ordered.push_back(&part);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->sequence < b->sequence; });

  SyncBootstrapSessionManifest manifest;
  manifest.userId = userId;
  manifest.batchId = bundle.batchId;
  manifest.payloadSha256 = bundle.payloadSha256;
  manifest.recordCount = static_cast<std::int64_t>(bundle.recordCount);
  manifest.totalBytes = static_cast<std::int64_t>(bundle.uploadPayloadBytes);
  manifest.preferredPartSizeBytes = preferredPartSizeBytes;
  try {
    for (const auto* part : ordered) {
      const fs::path source(part->filePath);
      const std::string filename = source.filename().string();
      if (!isPlainPathComponent(filename) || !itemExists(source)) {
        throw SyncBootstrapSessionError::missingStagingPart(part->partNumber);
      }
      const fs::path destination = partsDirectory / filename;
      // A leftover is deleted first because it may be a folder, which a file cannot be renamed
      // over.
      if (itemExists(destination)) fs::remove_all(destination);
      moveFile(source, destination);
      // Added after the move has succeeded, so the manifest lists no part that is absent from the
      // session folder.
      manifest.parts.push_back(describe(*part, filename));
    }
  } catch (...) {
    removeQuietly(stagingDirectory);
    throw;
  }
  removeQuietly(stagingDirectory);
  return SyncBootstrapSession{std::move(manifest), partsDirectory};
}

void SyncBootstrapSessionStore::removeSession(const std::string& userId, const std::string& batchId) {
  queue_->async([self = shared_from_this(), userId, batchId] {
    if (!isPlainPathComponent(userId) || !isPlainPathComponent(batchId)) return;
    fs::path session;
    try {
      // Going through userDirectory() creates the user's folder when it is missing.
      session = self->userDirectory(userId) / batchId;
    } catch (const std::exception&) {
      return;
    }
    if (itemExists(session)) removeQuietly(session);
  });
}

void SyncBootstrapSessionStore::removeSessions(const std::string& userId) {
  if (!isPlainPathComponent(userId)) return;
  fs::path root;
  try {
    root = rootDirectory();
  } catch (const std::exception&) {
    return;
  }
  // Built from the root instead of userDirectory(), which would create the folder just to have it
  // removed.
  if (itemExists(root / userId)) removeQuietly(root / userId);
}

void SyncBootstrapSessionStore::removeAbandonedSessionsIfNeeded() {
  if (hasRemovedAbandonedSessions_) return;
  // Set before the attempt, so a failed purge is not retried; a later one would delete sessions
  // this store has staged since.
  hasRemovedAbandonedSessions_ = true;
  try {
    removeQuietly(rootDirectory());
  } catch (const std::exception&) {
  }
}

fs::path bootstrapStagingRoot(const std::string& userId) {
  requirePlainComponent(userId, "user id");
  return runtime::AppFolders::temporary() / kStagingFolder / userId;
}

fs::path makeBootstrapStagingDirectory(const std::string& userId) {
  const fs::path root = bootstrapStagingRoot(userId);
  fs::create_directories(root);
  return root / newUUIDText();
}

void removeAbandonedBootstrapStaging() { removeQuietly(runtime::AppFolders::temporary() / kStagingFolder); }

void removeBootstrapStagingDirectory(const std::string& userId) {
  if (!isPlainPathComponent(userId)) return;
  const fs::path root = runtime::AppFolders::temporary() / kStagingFolder / userId;
  if (itemExists(root)) removeQuietly(root);
}

}  // namespace pandrel::syncrun
