// Where the program keeps its files on this system.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace pandrel::runtime {

// The program's folders, created on demand with mode 0700 (an existing folder is left as it is).
// Environment variables that are unset, empty or not absolute fall back to the defaults, as the XDG
// base directory rules say. Each call reads the environment again; safe from any thread. A folder
// that cannot be created is still returned: the caller's own file operation reports the failure.
namespace AppFolders {

// The user's home folder: $HOME when absolute, else the password database's entry, else "/".
std::filesystem::path home();
// Application Support: $XDG_DATA_HOME/Pandrel (default ~/.local/share/Pandrel).
std::filesystem::path applicationSupport();
// The temporary folder: $TMPDIR/Pandrel (default /tmp/Pandrel) when it is a private folder of this
// user (owned by the user, not a link, no access for group or others); else $TMPDIR/Pandrel-<uid>
// when that one is; else a fresh private folder $TMPDIR/Pandrel-<uid>-XXXXXX, made once per process.
std::filesystem::path temporary();
// The temporary folder under a name every launch finds again: the first two of temporary()'s
// choices (made when missing); nothing when neither is a private folder of this user (another user
// made both first, or they are open to others), for what must meet at one place across processes.
std::optional<std::filesystem::path> lastingTemporary();
// Whether `path` is a folder of this user that no one else may use: not a link, owned by this user,
// no access for group or others.
bool isPrivateFolder(const std::filesystem::path& path);
// Settings: $XDG_CONFIG_HOME/Pandrel (default ~/.config/Pandrel).
std::filesystem::path configuration();

// Creates `path` and any missing parents with mode 0700; returns whether it exists as a folder.
bool ensureFolder(const std::filesystem::path& path);

// Why a folder is not there: the first folder on the way that could not be made (or `path` itself,
// when it is something else than a folder) and the system's reason (a read-only file system, no
// permission, ...).
struct FolderProblem {
  std::filesystem::path folder;
  std::error_code error;
};
// ensureFolder() that says why it failed; none when `path` is a folder now.
std::optional<FolderProblem> makeFolder(const std::filesystem::path& path);

}  // namespace AppFolders

}  // namespace pandrel::runtime
