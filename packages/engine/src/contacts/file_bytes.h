// Reading a whole file into memory, reporting any failure (missing, a directory, permission denied,
// an I/O error part way) as nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace engine::contacts {

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

}  // namespace engine::contacts
