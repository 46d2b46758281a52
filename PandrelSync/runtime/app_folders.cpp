#include "runtime/app_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::runtime::AppFolders {

namespace {

std::filesystem::path absoluteFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  std::filesystem::path path(value);
  if (!path.is_absolute()) return {};
  return path;
}

std::filesystem::path created(std::filesystem::path path) {
  ensureFolder(path);
  return path;
}

}  // namespace

std::filesystem::path home() {
  if (auto path = absoluteFromEnv("HOME"); !path.empty()) return path;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::optional<FolderProblem> makeFolder(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return FolderProblem{*it, std::error_code(errno, std::generic_category())};
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FolderProblem{path, std::error_code(errno, std::generic_category())};
  if (!S_ISDIR(st.st_mode)) return FolderProblem{path, std::make_error_code(std::errc::not_a_directory)};
  return std::nullopt;
}

bool ensureFolder(const std::filesystem::path& path) { return !makeFolder(path); }

std::filesystem::path applicationSupport() {
  auto base = absoluteFromEnv("XDG_DATA_HOME");
  if (base.empty()) base = home() / ".local" / "share";
  return created(base / "Pandrel");
}

bool isPrivateFolder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace {

// `path`, made 0700 when missing, when it is then a private folder of this user.
bool privateFolderAt(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return isPrivateFolder(path);
}

std::filesystem::path temporaryBase() {
  auto base = absoluteFromEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  ensureFolder(base);
  return base;
}

// A fresh private folder in `base`, made once per process and base and reused while it stays
// private. When none can be made, a path that does not exist, so the caller's file operation fails.
std::filesystem::path freshPrivateFolder(const std::filesystem::path& base, const std::string& prefix) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::filesystem::path> made;
  std::lock_guard lock(mutex);
  auto& folder = made[base];
  if (!folder.empty() && isPrivateFolder(folder)) return folder;
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return base / (prefix + "-XXXXXX");
  folder = pattern;
  return folder;
}

std::string perUserTemporaryName() { return "Pandrel-" + std::to_string(::geteuid()); }

}  // namespace

std::optional<std::filesystem::path> lastingTemporary() {
  const auto base = temporaryBase();
  // The temporary folder is usually shared by every user: a "Pandrel" entry that someone else made,
  // one open to others, or a link planted there must not receive our files. The per-user name is
  // checked the same way (anyone can make it first).
  for (const auto& path : {base / "Pandrel", base / perUserTemporaryName()}) {
    if (privateFolderAt(path)) return path;
  }
  return std::nullopt;
}

std::filesystem::path temporary() {
  if (auto lasting = lastingTemporary()) return *lasting;
  return freshPrivateFolder(temporaryBase(), perUserTemporaryName());
}

std::filesystem::path configuration() {
  auto base = absoluteFromEnv("XDG_CONFIG_HOME");
  if (base.empty()) base = home() / ".config";
  return created(base / "Pandrel");
}

}  // namespace pandrel::runtime::AppFolders
