// The bundle's output folder, opened once and checked, and every file the build makes inside it.
//
// The folder holds the user's plaintext spool and sealed parts, often under a shared temporary
// folder where another local account may pre-create, swap or link names. So the folder is opened
// once without following a link, and kept only when this process's user owns it and group and
// others have no access to it; every file is then made relative to that open folder, exclusively
// and without following a link, readable by the owner only. Renaming or replacing the folder's path
// afterwards does not redirect anything: the build keeps writing into the folder it checked.
//
// A StagingDirectory is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "file_descriptor.h"
#include "result.h"

namespace engine::api::upload::sync_bootstrap {

// An i/o failure for the system error number `err` (an errno value).
EngineError io_error(int err);

class StagingDirectory {
 public:
  // The output folder emptied for a new build: an existing folder at `path` (ours, not a link) has
  // everything in it removed and is made owner-only; a missing one is created 0700, with missing
  // parents 0700 as well. Fails with i/o failures: "output directory is a symbolic link", "output
  // path is not a directory", or the refusal of a folder another user owns or others can reach.
  static Result<StagingDirectory> prepare(const std::string& path);
  // The folder at `path`, created 0700 (parents too) when missing, nothing removed; checked as above.
  static Result<StagingDirectory> open_or_create(const std::string& path);

  // Removes the folder at `path` with everything in it when it is a folder this user owns (a link
  // at the path, a file or another user's folder is left alone). Failures are ignored.
  static void remove_existing(const std::string& path) noexcept;

  StagingDirectory(StagingDirectory&&) noexcept = default;
  StagingDirectory& operator=(StagingDirectory&&) noexcept = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // A new file `name` in the folder, open for writing, mode 0600. A name that exists already (a
  // file, a planted symbolic or hard link) is an error, never opened.
  Result<FileDescriptor> create_file(std::string_view name) const;
  // A file with no name, open for reading and writing: an unnamed file where the file system allows
  // one, else `fallback_name` created as create_file does and removed again at once.
  Result<FileDescriptor> create_unnamed_file(std::string_view fallback_name) const;
  // Renames `from` over `to`, both in this folder.
  Result<void> rename(std::string_view from, std::string_view to) const;
  // Removes the file `name` when it is there; failures are ignored.
  void remove_file(std::string_view name) const noexcept;
  // Removes everything in the folder, then the folder itself while its path still names it.
  // Failures are ignored. The object is spent afterwards.
  void remove() noexcept;

 private:
  StagingDirectory(std::string path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  static Result<StagingDirectory> open_checked(const std::string& path, bool empty_it);

  std::string path_;
  FileDescriptor fd_;
};

}  // namespace engine::api::upload::sync_bootstrap
