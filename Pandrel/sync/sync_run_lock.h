// The lock that lets one sync run at a time for this system user, across processes: an advisory
// flock() on "sync-run.lock" in the program's Application Support folder, shared by the application
// and pandrel-cli. A run holds it from before it touches any upload session or staging folder until
// its task has ended; another process that finds it held leaves every file alone, so it never purges
// what a live run is still uploading. The kernel releases the lock with the process, so a crashed or
// killed run never blocks the next one.
//
// Within one process the lock is taken once and shared: every acquire() while a hold is alive gets
// the same hold (the controller keeps runs of one process apart itself). The file is opened without
// following a link and must be a regular file owned by the user; anything else is refused, and no
// run starts.
//
// Threads: acquire() may be called from any thread; a hold may be released on any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pandrel::syncrun {

class SyncRunLock {
 public:
  static constexpr std::string_view kFileName = "sync-run.lock";
  static constexpr std::string_view kBusyText = "another sync is running for this user";

  enum class Outcome {
    acquired,  // `hold` keeps the lock until the last copy is released
    busy,      // another process holds it; `problem` is kBusyText
    refused,   // the lock file is unfit or cannot be opened; `problem` says why, naming the file
  };

  class Hold;
  struct Attempt {
    Outcome outcome = Outcome::refused;
    std::shared_ptr<const Hold> hold;
    std::string problem;
  };

  // Takes the lock on <Application Support>/sync-run.lock without waiting (the folder is created
  // when missing; when it cannot be, `problem` names the folder that could not be made and why).
  static Attempt acquire();
  // The same for the lock file at `path`.
  static Attempt acquire(const std::filesystem::path& path);
  static std::filesystem::path defaultPath();
};

// An open, locked lock file; closing it releases the lock.
class SyncRunLock::Hold {
 public:
  explicit Hold(int fd) : fd_(fd) {}
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  int fd_;
};

}  // namespace pandrel::syncrun
