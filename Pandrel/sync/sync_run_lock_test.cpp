// The run lock over real files and real processes: held by another process (alive, then killed),
// shared within one process, and lock files that are no plain file of the user's.
#include "sync/sync_run_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using Outcome = SyncRunLock::Outcome;

// In a child process: an empty read-only file system on `folder`, seen by this process alone (a
// mount namespace of its own; without privileges, inside a user namespace). False when the system
// allows neither.
bool mountReadOnlyFileSystem(const fs::path& folder) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (uid != 0) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
}

class SyncRunLockTest : public ::testing::Test {
 protected:
  SyncRunLockTest() : dir_("pandrel-run-lock") {}
  fs::path lockFile() const { return dir_.path() / SyncRunLock::kFileName; }

  fixtures::TempDir dir_;
};

TEST_F(SyncRunLockTest, AnotherProcessHoldsTheLockUntilItEnds) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Another process's run: holds the lock and waits to be killed, never unlocking it itself.
    const SyncRunLock::Attempt held = SyncRunLock::acquire(lockFile());
    const char answer = held.outcome == Outcome::acquired ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  const SyncRunLock::Attempt busy = SyncRunLock::acquire(lockFile());
  EXPECT_EQ(busy.outcome, Outcome::busy);
  EXPECT_EQ(busy.problem, "another sync is running for this user");
  EXPECT_FALSE(busy.hold);

  // The kernel drops a killed process's lock: a stale lock file never blocks.
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  const SyncRunLock::Attempt taken = SyncRunLock::acquire(lockFile());
  EXPECT_EQ(taken.outcome, Outcome::acquired);
  EXPECT_TRUE(taken.hold);
}

TEST_F(SyncRunLockTest, OneProcessSharesItsHoldAndReleasesItWithTheLast) {
  auto first = SyncRunLock::acquire(lockFile());
  ASSERT_EQ(first.outcome, Outcome::acquired);
  auto second = SyncRunLock::acquire(lockFile());
  ASSERT_EQ(second.outcome, Outcome::acquired);
  EXPECT_EQ(first.hold, second.hold);
  EXPECT_EQ(fs::status(lockFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Another open of the file stands for another process.
  const int other = ::open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  first.hold.reset();
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  second.hold.reset();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(SyncRunLock::acquire(lockFile()).outcome, Outcome::busy);
  ::close(other);
}

TEST_F(SyncRunLockTest, ALockFileThatIsNoPlainFileOfTheUserIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& path) { fs::create_directories(path); }, "is not a regular file"},
      {"a link to a file",
       [this](const fs::path& path) {
         std::ofstream(dir_ / "elsewhere") << "x";
         fs::create_symlink(dir_ / "elsewhere", path);
       },
       "is not a regular file"},
      {"a dangling link", [this](const fs::path& path) { fs::create_symlink(dir_ / "absent", path); },
       "is not a regular file"},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
      {"in a missing folder", [](const fs::path&) {}, "cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = std::string(c.name) == "in a missing folder" ? dir_ / "absent/sync-run.lock" : lockFile();
    fs::remove_all(path);
    c.make(path);
    const SyncRunLock::Attempt attempt = SyncRunLock::acquire(path);
    EXPECT_EQ(attempt.outcome, Outcome::refused);
    EXPECT_EQ(attempt.problem, "the sync lock " + path.string() + " " + c.why);
    EXPECT_FALSE(attempt.hold);
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// The lock's folder under the user's data folder cannot be made: the refusal names the folder and
// the system's reason (a read-only home once read "cannot be opened: No such file or directory").
// Each case runs in a child process, with its own HOME, and for the read-only file system its own
// mount namespace.
TEST_F(SyncRunLockTest, AFolderThatCannotBeMadeIsNamedWithItsReason) {
  const auto problemIn = [](const fs::path& home, bool readOnly) -> std::string {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      std::string answer;
      if (readOnly && !mountReadOnlyFileSystem(home)) {
        answer = "skip";
      } else {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        answer = SyncRunLock::acquire().problem;
      }
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
  };

  const fs::path fileHome = dir_.path() / "home-file";
  std::ofstream(fileHome) << "x";
  EXPECT_EQ(problemIn(fileHome, false), "the sync lock " + (fileHome / ".local/share/Pandrel/sync-run.lock").string() +
                                            " cannot be opened: the folder " + (fileHome / ".local").string() +
                                            " cannot be made: Not a directory");

  const fs::path readOnlyHome = dir_.path() / "home-read-only";
  fs::create_directories(readOnlyHome);
  const std::string readOnly = problemIn(readOnlyHome, true);
  if (readOnly == "skip") GTEST_SKIP() << "no mount namespace for a read-only file system here";
  EXPECT_EQ(readOnly, "the sync lock " + (readOnlyHome / ".local/share/Pandrel/sync-run.lock").string() +
                          " cannot be opened: the folder " + (readOnlyHome / ".local").string() +
                          " cannot be made: Read-only file system");
}

TEST_F(SyncRunLockTest, ALockFileOfAnotherUserIsRefused) {
  std::ofstream(lockFile()) << "";
  if (::geteuid() != 0 || ::chown(lockFile().c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "only root can give the file to another user";
  }
  const SyncRunLock::Attempt attempt = SyncRunLock::acquire(lockFile());
  EXPECT_EQ(attempt.outcome, Outcome::refused);
  EXPECT_EQ(attempt.problem, "the sync lock " + lockFile().string() + " belongs to another user");
}

}  // namespace
}  // namespace pandrel::syncrun
