// Upload sessions on disk, and the engine's staging folders.
//
// The engine writes a bundle's sealed part files into a per-run staging folder under the temporary
// folder. Before the upload, SyncBootstrapSessionStore moves them into an upload session under
// Application Support and describes them in a SyncBootstrapSessionManifest held in memory (nothing
// but the part files is written; no session is ever rebuilt from disk):
//
//   <Application Support>/SyncBootstrapUploads/<userId>/<batchId>/parts/<engine file name>
//   <temporary folder>/SyncBootstrapStaging/<userId>/<UUID>/           (one run's engine output)
//
// with Application Support and the temporary folder as runtime::AppFolders gives them. The user id
// and the batch id name folders that are removed whole, so each must be one plain path component
// (isPlainPathComponent): staging refuses any other, and the removals skip it, so no removal reaches
// outside the two roots.
//
// Threads. The store operations do their work on the calling thread; callers run them on queue()
// (staging, per-user removal and the purge synchronously, per-run removal submits itself), which
// keeps them from overlapping and confines the purge flag. The staging-folder functions are free
// functions for any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"
#include "runtime/queue.h"

namespace pandrel::syncrun {

// One staged part, as the engine described it.
struct SyncBootstrapSessionPart {
  std::int64_t partNumber = 0;
  std::int64_t sequence = 0;
  std::string chunkId;
  std::string ivBase64;       // the 12-byte nonce, standard base64 with padding
  std::string authTagBase64;  // the 16-byte authentication tag, same encoding
  std::int64_t compressedSize = 0;
  std::int64_t originalSize = 0;
  std::int64_t sizeBytes = 0;  // bytes of the sealed file
  std::string sha256;          // as the engine wrote it
  std::string filename;        // the last path component of the engine's file path
  friend bool operator==(const SyncBootstrapSessionPart&, const SyncBootstrapSessionPart&) = default;
};

struct SyncBootstrapSessionManifest {
  std::string userId;
  std::string batchId;
  std::string payloadSha256;
  std::int64_t recordCount = 0;
  std::int64_t totalBytes = 0;  // the bundle's upload payload bytes
  std::int64_t preferredPartSizeBytes = 0;
  std::vector<SyncBootstrapSessionPart> parts;  // ascending sequence; equal sequences in engine order
  friend bool operator==(const SyncBootstrapSessionManifest&, const SyncBootstrapSessionManifest&) = default;
};

struct SyncBootstrapSession {
  SyncBootstrapSessionManifest manifest;
  std::filesystem::path partsDirectory;

  std::filesystem::path fileURL(const SyncBootstrapSessionPart& part) const { return partsDirectory / part.filename; }
};

// An error of the store; what() is the sentence shown. File-system errors pass as
// std::filesystem::filesystem_error instead.
class SyncBootstrapSessionError : public std::runtime_error {
 public:
  static constexpr std::string_view kDomain = "SyncBootstrapSessionStore";
  enum class Code {
    applicationSupportUnavailable = 1,  // "Unable to locate Application Support directory"
    missingStagingPart = 2,             // "Missing bootstrap staging part for part N"
    invalidFolderName = 3,              // a user id or batch id that is not one plain path component
  };

  SyncBootstrapSessionError(Code code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  Code code() const { return code_; }

  static SyncBootstrapSessionError missingStagingPart(std::int64_t partNumber);

 private:
  Code code_;
};

// Whether `name` can name a folder of its own: not empty, not "." or "..", no "/" and no NUL.
bool isPlainPathComponent(std::string_view name);

class SyncBootstrapSessionStore : public std::enable_shared_from_this<SyncBootstrapSessionStore> {
 public:
  // The process's store: no base folder, a serial queue labelled with the bundle identifier +
  // ".sync-bootstrap-session". Made on first use; never released.
  static std::shared_ptr<SyncBootstrapSessionStore> shared();

  // A store whose upload root is `baseURL` when given (Application Support is then never touched),
  // else Application Support's "SyncBootstrapUploads". `queue` defaults to a new serial queue.
  static std::shared_ptr<SyncBootstrapSessionStore> create(std::optional<std::filesystem::path> baseURL = std::nullopt,
                                                           std::shared_ptr<runtime::Queue> queue = nullptr);

  SyncBootstrapSessionStore(const SyncBootstrapSessionStore&) = delete;
  SyncBootstrapSessionStore& operator=(const SyncBootstrapSessionStore&) = delete;

  runtime::Queue& queue() const { return *queue_; }

  // ---- On queue() ----
  // Purges abandoned sessions (once), then moves the bundle's part files, in ascending sequence, from
  // its staging folder into <root>/<userId>/<batchId>/parts (a file left there is replaced; a move
  // across file systems copies, then removes), removes the staging folder and returns the session.
  // A missing part file throws missingStagingPart after removing the staging folder; the parts moved
  // so far stay for the caller to remove. An unfit user id or batch id throws invalidFolderName and
  // touches nothing.
  SyncBootstrapSession stageSession(const engine::PreparedSyncBootstrapBundle& bundle, const std::string& userId,
                                    std::int64_t preferredPartSizeBytes);
  // Removes every session of the user (the user's folder); never fails.
  void removeSessions(const std::string& userId);
  // The first call on this store removes the whole upload root; later calls do nothing. Never fails.
  // Call it only while holding the run lock (sync_run_lock.h): what it removes may otherwise belong
  // to another process's live run.
  void removeAbandonedSessionsIfNeeded();
  // Whether the store keeps to a base folder given at creation (and so to nothing of the program's).
  bool hasBaseFolder() const { return baseURL_.has_value(); }
  // The upload root and a user's folder, created when missing; throw on failure.
  std::filesystem::path rootDirectory() const;
  std::filesystem::path userDirectory(const std::string& userId) const;

  // ---- Any thread ----
  // Submits the removal of one session to queue() and returns at once; never fails. The user's
  // folder stays (it is created when missing). The queued work keeps the store alive.
  void removeSession(const std::string& userId, const std::string& batchId);

 private:
  SyncBootstrapSessionStore(std::optional<std::filesystem::path> baseURL, std::shared_ptr<runtime::Queue> queue);

  std::optional<std::filesystem::path> baseURL_;
  std::shared_ptr<runtime::Queue> queue_;
  bool hasRemovedAbandonedSessions_ = false;  // on queue_
};

// The user's staging root, <temporary folder>/SyncBootstrapStaging/<userId> (not created). Throws
// invalidFolderName for an unfit user id.
std::filesystem::path bootstrapStagingRoot(const std::string& userId);
// Creates the user's staging root (throws the file system's error) and returns a new folder path in
// it named by an upper-case UUID, not created: the engine's output folder for one run.
std::filesystem::path makeBootstrapStagingDirectory(const std::string& userId);
// Removes the user's staging root with everything in it, when it exists; never fails (an unfit user
// id removes nothing).
void removeBootstrapStagingDirectory(const std::string& userId);
// Removes <temporary folder>/SyncBootstrapStaging, every user's staging root, when it exists: the
// output folders of runs that a crash or a kill ended before their export could remove them. Never
// fails.
void removeAbandonedBootstrapStaging();

}  // namespace pandrel::syncrun
