#include "runtime/app_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::filesystem::path home() {
  if (auto path = absoluteFromEnv("HOME"); !path.empty()) return path;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path created(std::filesystem::path path) {
  ensureFolder(path);
  return path;
}

}  // namespace

bool ensureFolder(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::filesystem::path applicationSupport() {
  auto base = absoluteFromEnv("XDG_DATA_HOME");
  if (base.empty()) base = home() / ".local" / "share";
  return created(base / "Pandrel");
}

bool ownedPrivateFolder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::filesystem::path temporary() {
  auto base = absoluteFromEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  // The temporary folder is usually shared by every user: a "Pandrel" entry that someone else made
  // (or a link planted there) must not receive our files, so fall back to a per-user name.
  auto path = created(base / "Pandrel");
  if (ownedPrivateFolder(path)) return path;
  return created(base / ("Pandrel-" + std::to_string(::getuid())));
}

std::filesystem::path configuration() {
  auto base = absoluteFromEnv("XDG_CONFIG_HOME");
  if (base.empty()) base = home() / ".config";
  return created(base / "Pandrel");
}

}  // namespace pandrel::runtime::AppFolders
