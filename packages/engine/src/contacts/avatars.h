// Contact pictures: where a card's picture is found in a Contacts store (bytes in the row, or a file in
// a source's external-data folder), how picture bytes become a small JPEG, and the content hash under
// which that JPEG travels. Group photos (group_photos.h) use the same pipeline.
//
// The only process-wide state is the resize cache of `resize_avatar`: input digest -> JPEG bytes, at
// most kResizeCacheCapacity entries (emptied when full), behind one mutex that is never held while a
// picture is decoded, resampled or encoded. Everything else belongs to the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "../db/sqlite.h"
#include "../result.h"

namespace engine::contacts::avatars {

inline constexpr size_t kResizeCacheCapacity = 2048;

// The picture bytes as stored in the row (after the marker byte).
struct InlineAvatar {
  std::vector<std::uint8_t> bytes;
  bool operator==(const InlineAvatar&) const = default;
};
// A file in a source's external-data folder.
struct ExternalAvatar {
  std::filesystem::path path;
  bool operator==(const ExternalAvatar&) const = default;
};
// Where one contact's picture comes from; immutable once built.
using AvatarSource = std::variant<InlineAvatar, ExternalAvatar>;

// A finished picture: JPEG bytes and the SHA-256 of exactly those bytes as 64 lower-case hex digits.
struct ProcessedAvatar {
  std::vector<std::uint8_t> data;
  std::string hash;
  static ProcessedAvatar from_bytes(std::vector<std::uint8_t> jpeg);
  bool operator==(const ProcessedAvatar&) const = default;
};

// External-data entry name -> full path of the entry.
using ExternalAvatarIndex = std::unordered_map<std::string, std::filesystem::path>;

// One card's picture source and the handles (phones first, then e-mails) that point to it.
struct AvatarEntry {
  AvatarSource source;
  std::vector<std::string> handles;
};

// A stored picture blob split into inline bytes or an external reference (at most one present).
struct SplitBlob {
  std::optional<std::vector<std::uint8_t>> inline_bytes;
  std::optional<std::string> external_reference;
  bool operator==(const SplitBlob&) const = default;
};

// Indexes every entry of Sources/*/.AddressBook-v22_SUPPORT/_EXTERNAL_DATA under the Contacts
// directory by its name (invalid UTF-8 replaced by U+FFFD). Never fails.
ExternalAvatarIndex build_external_avatar_index(const std::filesystem::path& addressbook_dir);

// The picture source and handles of every named card with a usable source and at least one handle, in
// primary-key order. Fails with EngineError::Sqlite when the query cannot be prepared or stepped.
Result<std::vector<AvatarEntry>> load_avatars_from_db(db::Connection& connection, const ExternalAvatarIndex& index);

// The whole file, or nothing (logged at WARN) when it cannot be read.
std::optional<std::vector<std::uint8_t>> load_external_avatar_bytes(const std::filesystem::path& path);

// Thumbnail: longest side 125 pixels, JPEG quality 60, through the resize cache.
std::optional<std::vector<std::uint8_t>> resize_avatar(std::span<const std::uint8_t> bytes);
// Display size: longest side 512 pixels, JPEG quality 88, never cached.
std::optional<std::vector<std::uint8_t>> resize_avatar_for_display(std::span<const std::uint8_t> bytes);
// The worker under both: decode (whole, then from the second byte), scale so that the longer side is
// exactly `longest_side` (smaller pictures are enlarged), Lanczos-3, baseline JPEG. Nothing when the
// input is empty, does not decode, or the result cannot be encoded (a side that rounds to 0 included).
std::optional<std::vector<std::uint8_t>> resize_and_encode_avatar(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t longest_side, std::uint8_t quality,
                                                                  bool use_cache);

SplitBlob split_image_blob(const std::optional<std::vector<std::uint8_t>>& blob);

// The target size for a `width` x `height` picture under `longest_side`, computed in single precision
// and truncated.
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t longest_side);

// Lower-case hex of the SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Test support: the number of entries in the resize cache, and emptying it.
size_t resize_cache_size_for_testing();
void clear_resize_cache_for_testing();

}  // namespace engine::contacts::avatars
