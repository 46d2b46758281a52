/*
 * Runs the atomic replace and the sweep of leftover temporaries against the real file system, each
 * test in a folder of its own. Two helpers read a file's text back and list a folder's names, so a
 * lost target shows as empty text and a stray temporary as an extra name. Failures are provoked
 * for real: by permissions, a lowered file size limit, a small tmpfs mounted in a child process,
 * and an exception thrown before the rename. The sweep is tried on planted files whose names
 * record ended, running and mismatched writers.
 */
#include "runtime/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "runtime/atomic_file_test_support.h"

namespace pandrel::runtime {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed with everything in it (made writable again first).
class AtomicFileFolder {
 public:
  AtomicFileFolder() {
    // Needs a running test: current_test_info() is null outside one. The pid keeps parallel runs
    // of the same test apart.
    path_ = fs::temp_directory_path() /
            ("pandrel-atomic-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run with the same pid may have left this folder behind, and the name checks count
    // on starting empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~AtomicFileFolder() {
    std::error_code ignored;
    // Without write permission on the folder its entries could not be removed. Both calls take an
    // error_code, so the destructor does not throw.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  AtomicFileFolder(const AtomicFileFolder&) = delete;
  AtomicFileFolder& operator=(const AtomicFileFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives an empty string for a file that is missing or cannot be opened, so comparing with the
// expected text fails instead of throwing.
std::string atomicFileTestText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> atomicFileTestNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicFileTest, ReplacesTheWholeFileWithTheModeAskedForWhateverTheUmask) {
  const AtomicFileFolder folder;
  const fs::path file = folder.path() / "state.json";
  std::ofstream(file) << "an older and longer document";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // This umask takes away the owner's write bit: 0600 & ~0277 leaves 0400 at creation. Only the
  // fchmod in replaceFileAtomically brings the file back to the 0600 checked below.
  const ::mode_t umask = ::umask(0277);
  const std::error_code error = replaceFileAtomically(file, "{\"new\":1}");
  ::umask(umask);
  ASSERT_FALSE(error) << error.message();

  EXPECT_EQ(atomicFileTestText(file), "{\"new\":1}");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // The old file still holds its inode while the temporary is created, so the two numbers must
  // differ after a rename.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not written in place";
  EXPECT_EQ(atomicFileTestNames(folder.path()), std::set<std::string>{"state.json"});
}

TEST(AtomicFileTest, TheTemporaryFileIsNamedForItsWriterAndPrivateBeforeTheRename) {
  const AtomicFileFolder folder;
  const fs::path file = folder.path() / "pending.json";
  const std::optional<WriterProcess> self = runningWriterProcess(::getpid());
  ASSERT_TRUE(self);
  std::string seen;
  ::mode_t seenMode = 0;
  AtomicReplaceOptions options;
  // The hook runs after the flush and before the rename, the one moment when the temporary's name
  // and mode can be seen from outside. If stat fails, seenMode stays 0 and the check below fails.
  options.beforeReplace = [&](const fs::path& temporary) {
    seen = temporary.filename().string();
    struct stat st {};
    if (::stat(temporary.c_str(), &st) == 0) seenMode = st.st_mode & 07777;
  };
  ASSERT_FALSE(replaceFileAtomically(file, "x", options));
  const std::string prefix =
      ".pending.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(self->startTicks) + "-";
  EXPECT_EQ(seen.substr(0, prefix.size()), prefix);
  EXPECT_EQ(seen.size(), prefix.size() + 16);
  EXPECT_EQ(seenMode, 0600u);
}

// Lowers the process's file size limit for its lifetime; writes past it fail with EFBIG (the signal
// it would raise is ignored meanwhile).
class AtomicFileSizeLimit {
 public:
  explicit AtomicFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ ends the process by default, so it is ignored before the limit drops; the destructor
    // raises the limit again before it restores the handler.
    savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. An ordinary process cannot raise a hard limit again, so the
    // destructor could not undo that.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~AtomicFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedHandler_);
  }
  AtomicFileSizeLimit(const AtomicFileSizeLimit&) = delete;
  AtomicFileSizeLimit& operator=(const AtomicFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t savedHandler_ = SIG_DFL;
};

TEST(AtomicFileTest, EveryFailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string large(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::errc expected;
  };
  const Case cases[] = {
      {"folder not writable", std::errc::permission_denied},
      {"folder missing", std::errc::no_such_file_or_directory},
      {"write past the file size limit", std::errc::file_too_large},
      {"target is a folder", std::errc::is_a_directory},
      {"writer gives up before the rename", std::errc{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name == "folder not writable" && ::geteuid() == 0) continue;  // root writes anyway
    // Made anew for every case: the path is the same each time, but the previous object has
    // removed it at the end of its round.
    const AtomicFileFolder folder;
    const fs::path file = folder.path() / "state.json";
    if (name == "target is a folder") {
      // The temporary is written beside this folder without trouble; it is the final rename of a
      // file over a folder that fails.
      fs::create_directories(file / "inside");
    } else {
      std::ofstream(file) << "old";
    }
    const std::set<std::string> namesBefore = atomicFileTestNames(folder.path());
    std::error_code error;
    if (name == "folder not writable") {
      fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
      error = replaceFileAtomically(file, "new");
      fs::permissions(folder.path(), fs::perms::owner_all);
    } else if (name == "write past the file size limit") {
      // The limit covers this block only. Of the 65536 bytes the first write can store 4096; the
      // write loop then tries the rest and gets EFBIG, so a short write is covered too.
      const AtomicFileSizeLimit limit(4096);
      error = replaceFileAtomically(file, large);
    } else if (name == "folder missing") {
      error = replaceFileAtomically(folder.path() / "missing" / "state.json", "new");
    } else if (name == "target is a folder") {
      error = replaceFileAtomically(file, "new");
    } else {
      AtomicReplaceOptions options;
      options.beforeReplace = [](const fs::path&) { throw std::runtime_error("power lost"); };
      EXPECT_THROW(replaceFileAtomically(file, "new", options), std::runtime_error);
    }
    EXPECT_EQ(error.value(), static_cast<int>(c.expected)) << error.message();
    if (name != "target is a folder") {
      EXPECT_EQ(atomicFileTestText(file), "old");
    }
    EXPECT_EQ(atomicFileTestNames(folder.path()), namesBefore);
  }
}

// In a child process of its own user and mount namespaces (where the system lets an ordinary user
// have them), a 16 KiB tmpfs fills up mid-write: the error is "No space left on device", the old
// file stays and the temporary file goes. The child reports "<errno> <old file intact> <entries>".
TEST(AtomicFileTest, AFullDiskIsReportedAsSuchAndLeavesNothing) {
  const AtomicFileFolder folder;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Read before the unshare: in a new user namespace without a map, getuid() and getgid() report
  // the overflow ids instead of the real ones.
  const ::uid_t uid = ::getuid();
  const ::gid_t gid = ::getgid();
  const ::pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Ends the child at once with _exit, so it neither returns into the test runner nor runs the
    // destructor of the parent's folder.
    auto answer = [&](const std::string& text) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    auto writeFile = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      // The kernel takes an id map in a single write, so a short write counts as failure and is
      // not continued.
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) answer("unavailable");
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // Making the mounts private then keeps the tmpfs from spreading to other mount namespaces.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.path().c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
      answer("unavailable");
    }
    const fs::path file = folder.path() / "state.json";
    { std::ofstream(file) << "old"; }
    const std::error_code error = replaceFileAtomically(file, std::string(256 * 1024, 'x'));
    std::size_t entries = 0;
    // Counted inside the child, since the tmpfs is visible only in its mount namespace; 1 means
    // state.json alone is left.
    for (const auto& entry : fs::directory_iterator(folder.path())) entries += entry.exists() ? 1 : 0;
    answer(std::to_string(error.value()) + " " + (atomicFileTestText(file) == "old" ? "1" : "0") + " " +
           std::to_string(entries));
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  // Read gives 0 only once every write end is closed: the parent's was closed above, the child's
  // closes when it exits. An interrupted read is tried again.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (text == "unavailable") GTEST_SKIP() << "no user namespaces for an ordinary user here";
  EXPECT_EQ(text, std::to_string(ENOSPC) + " 1 1") << "errno " << text << " (" << std::strerror(ENOSPC) << " expected)";
}

TEST(AtomicFileTest, TheSweepRemovesOnlyTheTemporaryFilesOfWritersThatEnded) {
  const AtomicFileFolder folder;
  const WriterProcess ended = endedWriterProcess();
  const std::optional<WriterProcess> parent = runningWriterProcess(::getppid());
  const std::optional<WriterProcess> self = runningWriterProcess(::getpid());
  ASSERT_TRUE(parent && self);
  // Start times are compared for equality, so one tick of difference is enough to make a running
  // pid count as another process.
  const WriterProcess reused{parent->pid, parent->startTicks + 1};
  auto named = [](const WriterProcess& writer) { return atomicReplaceTemporaryName("settings.json", writer, 0xab); };
  // The older form: the pid alone.
  auto pidOnly = [](::pid_t pid) { return ".pending.json.tmp-" + std::to_string(pid) + "-00000000000000ab"; };
  struct Entry {
    std::string name;
    bool removed;
  };
  // The names not of the form mostly carry the ended writer's pid, so only their shape protects
  // them: no dash after the pid, nothing between the leading dot and the marker, no leading dot, a
  // last part longer than 16 characters, or upper-case hex digits. The last two have a pid of zero
  // and one too large to parse.
  const Entry entries[] = {
      {named(ended), true},
      {named(reused), true},  // its pid now belongs to a process that started later
      {pidOnly(ended.pid), true},
      {named(*parent), false},
      {named(*self), false},
      {pidOnly(parent->pid), false},
      // Not of the form: other files' names.
      {"settings.json", false},
      {".settings.json.tmp", false},
      {".settings.json.tmp-" + std::to_string(ended.pid), false},
      {".tmp-" + std::to_string(ended.pid) + "-1-00000000000000ab", false},
      {named(ended).substr(1), false},
      {named(ended) + ".bak", false},
      {".settings.json.tmp-" + std::to_string(ended.pid) + "-1-00000000000000AB", false},
      {".settings.json.tmp-0-1-00000000000000ab", false},
      {".settings.json.tmp-99999999999999999999999-1-00000000000000ab", false},
  };
  for (const Entry& entry : entries) std::ofstream(folder.path() / entry.name) << "x";
  // A folder and a link named as a dead writer's file are nobody's temporary file.
  const std::string folderName = atomicReplaceTemporaryName("deck.json", ended, 1);
  const std::string linkName = atomicReplaceTemporaryName("deck.json", ended, 2);
  fs::create_directory(folder.path() / folderName);
  // The link points to a regular file that exists, so a sweep that followed links would take it
  // for a leftover and remove it.
  fs::create_symlink("settings.json", folder.path() / linkName);

  // The three are the ended writer's two name forms and the one with the mismatched start time.
  EXPECT_EQ(removeAbandonedTemporaries(folder.path()), 3u);
  for (const Entry& entry : entries) {
    EXPECT_EQ(fs::exists(folder.path() / entry.name), !entry.removed) << entry.name;
  }
  EXPECT_TRUE(fs::is_directory(folder.path() / folderName));
  EXPECT_TRUE(fs::is_symlink(folder.path() / linkName));
  EXPECT_EQ(removeAbandonedTemporaries(folder.path() / "missing"), 0u);
}

}  // namespace
}  // namespace pandrel::runtime
