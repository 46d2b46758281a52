// Small helpers for tests over Messages database fixtures: a temporary directory and a snapshot of a
// database file (with its WAL and shared-memory files) to show that a reader never wrote to it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pandrel::fixtures {

// A fresh directory under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pandrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The bytes and modification times of a database file and of its "-wal" file, when present.
// (The "-shm" index is shared memory that readers of a WAL database may map and update by design; it is
// not part of the database and not compared.)
struct DatabaseFileSnapshot {
  struct File {
    std::vector<char> bytes;
    std::filesystem::file_time_type modified;
    bool operator==(const File&) const = default;
  };
  std::map<std::string, File> files;  // by suffix: "" and "-wal"
  bool operator==(const DatabaseFileSnapshot&) const = default;

  static DatabaseFileSnapshot take(const std::filesystem::path& database);
};

}  // namespace pandrel::fixtures
