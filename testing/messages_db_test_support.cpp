/*
 * Makes a scratch directory that cleans up after itself, and copies a database's main file and WAL
 * into memory so that two snapshots can be compared with ==.
 */
#include "testing/messages_db_test_support.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pandrel::fixtures {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions that a test may have taken away, so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Recursion happens at the next increment, so a directory unlocked here can still be entered.
    if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

DatabaseFileSnapshot DatabaseFileSnapshot::take(const fs::path& database) {
  DatabaseFileSnapshot snapshot;
  for (const char* suffix : {"", "-wal"}) {
    fs::path path = database.string() + suffix;
    std::error_code ec;
    // A missing file gets no entry, so a WAL that appears or vanishes between two snapshots makes
    // them unequal.
    if (!fs::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    File file;
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    file.modified = fs::last_write_time(path);
    snapshot.files.emplace(suffix, std::move(file));
  }
  return snapshot;
}

}  // namespace pandrel::fixtures
