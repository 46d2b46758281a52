/*
 * Picks a staging folder and creates files in one, in both cases by opening the folder first and
 * then checking and acting through that descriptor, so a path swapped in between does not change
 * what was checked. A failed check makes privateStagingRoot fall back to a fresh folder, while
 * writePrivateFile throws.
 */
#include "staging_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace pandrel::cli {
namespace {

namespace fs = std::filesystem;

// Closes its descriptor on every way out, throws included. A negative value stands for a failed
// open, and copying is deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Reports the result of closing, which the destructor cannot. The member becomes -1 first, so
  // the destructor does not close again.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::string reason(int err) { return std::strerror(err); }

// Why the folder open as `fd` is not ours alone to use, or "" when it is: another owner, or any of
// the mode bits `others` set.
std::string notOurs(int fd, mode_t others) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return reason(errno);
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  // Mode 0755 passes when only the write bits are asked about, but is refused when all group and
  // other bits are.
  if ((st.st_mode & others) != 0) return "is open to other users";
  return "";
}

}  // namespace

fs::path privateStagingRoot(const fs::path& temporaryFolder, std::string& notice) {
  const fs::path shared = temporaryFolder / "Pandrel";
  std::string problem;
  // EEXIST is let through: whatever already has the name is examined below.
  if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = "cannot be created: " + reason(errno);
  } else {
    Descriptor folder(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
      problem = errno == ELOOP || errno == ENOTDIR ? "is not a folder" : "cannot be opened: " + reason(errno);
    } else {
      // Only others' write access rules the folder out, since they could have put entries in it.
      // Mere read access is removed by the fchmod.
      problem = notOurs(folder.get(), S_IWGRP | S_IWOTH);
      if (problem.empty() && ::fchmod(folder.get(), 0700) != 0) problem = "cannot be made private: " + reason(errno);
      if (problem.empty()) return shared;
    }
  }
  std::string pattern = (temporaryFolder / "Pandrel-XXXXXX").string();
  // mkdtemp fills in the X's in place and makes the folder 0700, so `pattern` holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(shared.string() + " " + problem + ", and no private folder can be made in " +
                             temporaryFolder.string() + ": " + reason(errno));
  }
  notice = shared.string() + " " + problem + "; staging in " + pattern + " instead";
  return pattern;
}

void writePrivateFile(const fs::path& folder, std::string_view name, std::string_view text) {
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) throw std::runtime_error("cannot open " + folder.string() + ": " + reason(errno));
  if (std::string problem = notOurs(directory.get(), S_IRWXG | S_IRWXO); !problem.empty()) {
    throw std::runtime_error("the folder " + folder.string() + " " + problem);
  }
  const fs::path path = folder / name;
  // openat needs a terminated string, which a string_view does not promise.
  const std::string file_name(name);
  Descriptor file(
      ::openat(directory.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throw std::runtime_error("cannot create " + path.string() + ": " + reason(errno));
  // write may take fewer bytes than offered: if 4 of 10 go out, the next round sends the other 6.
  while (!text.empty()) {
    ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot write " + path.string() + ": " + reason(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close.
  if (!file.close()) throw std::runtime_error("cannot write " + path.string() + ": " + reason(errno));
}

}  // namespace pandrel::cli
