#include "sync/sync_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/app_folders.h"

namespace pandrel::syncrun {

namespace fs = std::filesystem;

namespace {

// The holds alive in this process, by lock file: a second acquire() in the process shares the first's
// hold instead of locking against itself (flock() locks conflict between two opens of one file).
struct HeldLocks {
  std::mutex mutex;
  std::map<fs::path, std::weak_ptr<const SyncRunLock::Hold>> holds;
};

HeldLocks& heldLocks() {
  static HeldLocks held;
  return held;
}

SyncRunLock::Attempt refused(const fs::path& path, const std::string& why) {
  return {SyncRunLock::Outcome::refused, nullptr, "the sync lock " + path.string() + " " + why};
}

}  // namespace

SyncRunLock::Hold::~Hold() { ::close(fd_); }

fs::path SyncRunLock::defaultPath() { return runtime::AppFolders::applicationSupport() / kFileName; }

SyncRunLock::Attempt SyncRunLock::acquire() {
  const fs::path path = defaultPath();
  // Said here, where the cause is known: opening the file in a missing folder would only say that
  // nothing is there.
  if (const auto problem = runtime::AppFolders::makeFolder(path.parent_path())) {
    return refused(path, "cannot be opened: the folder " + problem->folder.string() + " cannot be made: " +
                             problem->error.message());
  }
  return acquire(path);
}

SyncRunLock::Attempt SyncRunLock::acquire(const fs::path& path) {
  HeldLocks& held = heldLocks();
  std::lock_guard lock(held.mutex);
  if (auto hold = held.holds[path].lock()) return {Outcome::acquired, std::move(hold), {}};

  // Non-blocking, so that a FIFO put in its place cannot stall the run; no link is followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == EISDIR) return refused(path, "is not a regular file");
    return refused(path, std::string("cannot be opened: ") + std::strerror(error));
  }
  auto hold = std::make_shared<const Hold>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refused(path, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refused(path, "is not a regular file");
  if (info.st_uid != ::geteuid()) return refused(path, "belongs to another user");
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return {Outcome::busy, nullptr, std::string(kBusyText)};
    return refused(path, std::string("cannot be locked: ") + std::strerror(errno));
  }
  held.holds[path] = hold;
  return {Outcome::acquired, std::move(hold), {}};
}

}  // namespace pandrel::syncrun
