#include "api/upload/sync_bootstrap/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace engine::api::upload::sync_bootstrap {
namespace {

namespace fs = std::filesystem;

// Creates `path` and its missing parents, owner-only. Existing folders are left as they are; the
// staging folder itself is checked after it is opened.
Result<void> create_private_directories(const fs::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return EngineError::io("output path is not a directory");
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    ENGINE_TRY_VOID(create_private_directories(path.parent_path()));
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno);
  return {};
}

// Removes everything inside the open folder `dir`, never following a link: a link is removed as a
// name, a sub-folder is opened without following and emptied before it goes.
Result<void> remove_contents(int dir) {
  FileDescriptor listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return io_error(errno);
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return io_error(errno);
  listing.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);

  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return io_error(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      FileDescriptor child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return io_error(errno);
      ENGINE_TRY_VOID(remove_contents(child.get()));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return io_error(errno);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return io_error(errno);
    }
  }
  return {};
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
  return text;
}

EngineError refused(const std::string& path, std::string_view why) {
  return EngineError::io("staging folder " + path + " " + std::string(why));
}

}  // namespace

EngineError io_error(int err) { return EngineError::io(std::error_code(err, std::generic_category())); }

Result<StagingDirectory> StagingDirectory::prepare(const std::string& path) { return open_checked(path, true); }

Result<StagingDirectory> StagingDirectory::open_or_create(const std::string& path) {
  return open_checked(path, false);
}

Result<StagingDirectory> StagingDirectory::open_checked(const std::string& path, bool empty_it) {
  if (path.empty()) return io_error(ENOENT);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return EngineError::io("output directory is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return EngineError::io("output path is not a directory");
  } else if (errno == ENOENT) {
    ENGINE_TRY_VOID(create_private_directories(fs::path(path).parent_path()));
    // Someone else may create the name first: whatever is there is checked once it is open.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error(errno);
  } else {
    return io_error(errno);
  }

  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return EngineError::io("output directory is a symbolic link");
    if (errno == ENOTDIR) return EngineError::io("output path is not a directory");
    return io_error(errno);
  }
  if (::fstat(fd.get(), &st) != 0) return io_error(errno);
  if (st.st_uid != ::geteuid()) return refused(path, "belongs to another user");
  if (empty_it) {
    // The folder is ours: whatever a wider mode let in before goes with the rest of its contents.
    if (::fchmod(fd.get(), 0700) != 0) return io_error(errno);
    ENGINE_TRY_VOID(remove_contents(fd.get()));
  } else if ((st.st_mode & 077) != 0) {
    return refused(path, "is open to other users (mode " + octal_mode(st.st_mode) + ")");
  }
  return StagingDirectory(path, std::move(fd));
}

void StagingDirectory::remove_existing(const std::string& path) noexcept {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  try {
    StagingDirectory(path, std::move(fd)).remove();
  } catch (...) {
    // Only the path's copy can throw; nothing has been removed then.
  }
}

Result<FileDescriptor> StagingDirectory::create_file(std::string_view name) const {
  const std::string file(name);
  FileDescriptor fd(::openat(fd_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return io_error(errno);
  return fd;
}

Result<FileDescriptor> StagingDirectory::create_unnamed_file(std::string_view fallback_name) const {
  FileDescriptor fd(::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return io_error(errno);

  const std::string file(fallback_name);
  fd = FileDescriptor(::openat(fd_.get(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return io_error(errno);
  if (::unlinkat(fd_.get(), file.c_str(), 0) != 0) return io_error(errno);
  return fd;
}

Result<void> StagingDirectory::rename(std::string_view from, std::string_view to) const {
  const std::string source(from), target(to);
  if (::renameat(fd_.get(), source.c_str(), fd_.get(), target.c_str()) != 0) return io_error(errno);
  return {};
}

void StagingDirectory::remove_file(std::string_view name) const noexcept {
  const std::string file(name);
  ::unlinkat(fd_.get(), file.c_str(), 0);
}

void StagingDirectory::remove() noexcept {
  if (!fd_.valid()) return;
  try {
    (void)remove_contents(fd_.get());
  } catch (...) {
    // Out of memory while listing: what stays is still inside the private folder.
  }
  // Only the folder that was checked goes: a folder swapped in at the path is left alone.
  struct stat open_st {}, path_st {};
  if (::fstat(fd_.get(), &open_st) == 0 && ::lstat(path_.c_str(), &path_st) == 0 && S_ISDIR(path_st.st_mode) &&
      open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino) {
    ::rmdir(path_.c_str());
  }
  fd_.close();
}

}  // namespace engine::api::upload::sync_bootstrap
