// Helpers shared by the contacts tests: a temporary directory removed with its contents, file writing,
// and a guard that leaves the default phone region unset around a test.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contacts/normalize.h"

namespace engine::contacts::test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pandrel-contacts-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Leaves the process-wide default region unset on entry and on exit.
struct UnsetRegion {
  UnsetRegion() { normalize::reset_default_phone_region_for_testing(); }
  ~UnsetRegion() { normalize::reset_default_phone_region_for_testing(); }
};

}  // namespace engine::contacts::test_support
