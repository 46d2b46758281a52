/*
 * Finds the picture belonging to each contact card and turns picture bytes into a small JPEG.
 * build_external_avatar_index maps external file names to paths and has to run first, because
 * load_avatars_from_db resolves the references held in rows through that map. The resize path is
 * independent of this lookup: it takes bytes from either kind of source, and it alone, with the
 * two test helpers, touches the shared cache. A bad picture or unreadable file yields an empty
 * optional, while a failing query comes back as an error.
 */
#include "avatars.h"

#include <array>
#include <cstring>
#include <mutex>
#include <system_error>
#include <tuple>

#include "../logging.h"
#include "crypto/sha256.h"
#include "addressbook.h"
#include "file_bytes.h"
#include "image.h"
#include "text.h"

namespace engine::contacts::avatars {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "engine::contacts::avatars";

// Phones come from the join and are collapsed by GROUP BY, while e-mails use a subquery. Joining
// both tables would multiply them: 2 phones and 2 e-mails would give 4 rows and list each handle
// twice. The LEFT JOIN keeps cards without phones, whose phones column is then NULL. Phones are
// joined with the default comma and e-mails with char(31), matching what the two handle collectors
// split on.
constexpr const char* kAvatarQuery =
    "SELECT ZABCDRECORD.Z_PK as contact_id, ZABCDRECORD.ZTHUMBNAILIMAGEDATA as thumbnail_data, "
    "ZABCDRECORD.ZIMAGEDATA as full_image_data, ZABCDRECORD.ZIMAGEHASH as image_hash, "
    "GROUP_CONCAT(ZABCDPHONENUMBER.ZFULLNUMBER) as phones, "
    "(SELECT GROUP_CONCAT(ZABCDEMAILADDRESS.ZADDRESSNORMALIZED, char(31)) "
    "FROM ZABCDEMAILADDRESS WHERE ZABCDEMAILADDRESS.ZOWNER = ZABCDRECORD.Z_PK) as emails\n"
    "FROM ZABCDRECORD\n"
    "LEFT JOIN ZABCDPHONENUMBER ON ZABCDRECORD.Z_PK = ZABCDPHONENUMBER.ZOWNER\n"
    "WHERE ZABCDRECORD.ZFIRSTNAME IS NOT NULL\n"
    "OR ZABCDRECORD.ZMIDDLENAME IS NOT NULL\n"
    "OR ZABCDRECORD.ZLASTNAME IS NOT NULL\n"
    "OR ZABCDRECORD.ZORGANIZATION IS NOT NULL\n"
    "OR ZABCDRECORD.ZNAME IS NOT NULL\n"
    "GROUP BY ZABCDRECORD.Z_PK\n"
    "ORDER BY ZABCDRECORD.Z_PK ASC";

using Digest = std::array<std::uint8_t, 32>;

// Takes the leading bytes of the digest as the bucket hash. Two digests sharing them merely land
// in the same bucket, as the map still compares all 32 bytes.
struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // already uniformly distributed
    return h;
  }
};

struct ResizeCache {
  std::mutex mutex;
  std::unordered_map<Digest, std::vector<std::uint8_t>, DigestHash> entries;
};

// The local static is built on first use, and the language makes that initialisation thread-safe.
// Every access to the entries must hold the mutex that lives beside them.
ResizeCache& resize_cache() {
  static ResizeCache cache;
  return cache;
}

Digest sha256(std::span<const std::uint8_t> bytes) { return pandrel::crypto::sha256(bytes); }

// Folds three situations into "absent": a negative column index, a value that cannot be read as a
// blob, and NULL. One odd value therefore costs a card its picture but does not end the whole
// load.
std::optional<std::vector<std::uint8_t>> read_blob(const db::Statement& row, int index) {
  if (index < 0) return std::nullopt;
  auto value = row.get_optional_blob(index);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> read_text(const db::Statement& row, int index) {
  if (index < 0) return std::nullopt;
  auto value = row.get_optional_text(index);
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

ProcessedAvatar ProcessedAvatar::from_bytes(std::vector<std::uint8_t> jpeg) {
  ProcessedAvatar avatar;
  // The hash has to be taken before the bytes are moved out, or it would describe an empty vector.
  avatar.hash = sha256_hex(jpeg);
  avatar.data = std::move(jpeg);
  return avatar;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Digest digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  // The high half of each byte goes first, so 0xBA becomes "ba" and 32 bytes give 64 digits.
  for (std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Drops the leading marker byte and decides by length whether the rest is a picture or a file
// name. A one-byte blob gives inline bytes that are present but empty, which differs from a
// missing or empty blob.
SplitBlob split_image_blob(const std::optional<std::vector<std::uint8_t>>& blob) {
  if (!blob || blob->empty()) return {};
  const std::vector<std::uint8_t>& b = *blob;
  // 38 bytes are the marker, a 36-character name and one closing byte that is left out of the
  // reference. If the 36 bytes are not valid UTF-8 they cannot be a name, so all 37 bytes after
  // the marker count as picture data.
  if (b.size() == 38) {
    std::string_view reference(reinterpret_cast<const char*>(b.data() + 1), 36);
    if (text::is_valid_utf8(reference)) return SplitBlob{std::nullopt, std::string(reference)};
    return SplitBlob{std::vector<std::uint8_t>(b.begin() + 1, b.end()), std::nullopt};
  }
  return SplitBlob{std::vector<std::uint8_t>(b.begin() + 1, b.end()), std::nullopt};
}

// Walks each source's folder with an error code of its own, so a folder that cannot be listed ends
// only its own loop. When two sources hold an entry of the same name, the one listed later
// replaces the earlier.
ExternalAvatarIndex build_external_avatar_index(const fs::path& addressbook_dir) {
  logging::Span span(logging::Level::Debug, kTarget, "build_external_avatar_index");
  ExternalAvatarIndex index;
  const fs::path sources = addressbook_dir / "Sources";
  std::error_code ec;
  if (std::ignore = fs::status(sources, ec); ec) return index;
  for (fs::directory_iterator it(sources, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows symbolic links, so a linked source is indexed as well, while plain
    // files in "Sources" are passed over.
    if (!fs::is_directory(it->path(), type_ec)) continue;
    const fs::path external = it->path() / ".AddressBook-v22_SUPPORT" / "_EXTERNAL_DATA";
    std::error_code inner_ec;
    if (std::ignore = fs::status(external, inner_ec); inner_ec) continue;
    for (fs::directory_iterator entry(external, inner_ec), entry_end; !inner_ec && entry != entry_end;
         entry.increment(inner_ec)) {
      // Only the key is converted; the stored path keeps its original bytes and can still be
      // opened when the name is not valid UTF-8.
      index[text::from_utf8_lossy(entry->path().filename().native())] = entry->path();
    }
  }
  return index;
}

// Chooses one source per row in a fixed order: inline thumbnail, inline full image, indexed full
// image, indexed thumbnail. The full image is read only when the thumbnail is not inline.
// References are merely looked up here; no external file is opened.
Result<std::vector<AvatarEntry>> load_avatars_from_db(db::Connection& connection, const ExternalAvatarIndex& index) {
  logging::Span span(logging::Level::Debug, kTarget, "load_avatars_from_db");
  auto prepared = connection.prepare(kAvatarQuery);
  if (!prepared) return to_engine_error(prepared.error());
  db::Statement& statement = *prepared;
  auto map = db::ColumnMap::resolve(statement, {"thumbnail_data", "full_image_data", "phones", "emails"});
  if (!map) return to_engine_error(map.error());
  const db::ColumnMap& columns = *map;

  std::vector<AvatarEntry> entries;
  while (true) {
    auto stepped = statement.step();
    // A failing step abandons the entries gathered so far; the caller gets either the complete
    // list or an error.
    if (!stepped) return to_engine_error(stepped.error());
    if (!*stepped) break;

    SplitBlob thumbnail = split_image_blob(read_blob(statement, columns["thumbnail_data"]));
    std::optional<AvatarSource> source;
    // Tests for presence, not size, so a thumbnail holding just the marker byte wins with an empty
    // picture.
    if (thumbnail.inline_bytes) {
      source = InlineAvatar{std::move(*thumbnail.inline_bytes)};
    } else {
      SplitBlob full = split_image_blob(read_blob(statement, columns["full_image_data"]));
      if (full.inline_bytes) {
        source = InlineAvatar{std::move(*full.inline_bytes)};
      } else if (auto it = full.external_reference ? index.find(*full.external_reference) : index.end();
                 it != index.end()) {
        source = ExternalAvatar{it->second};
      } else if (auto it2 = thumbnail.external_reference ? index.find(*thumbnail.external_reference) : index.end();
                 it2 != index.end()) {
        source = ExternalAvatar{it2->second};
      }
    }
    // Covers cards without pictures and cards whose references are not in the index.
    if (!source) continue;

    std::vector<std::string> handles;
    if (auto phones = read_text(statement, columns["phones"])) handles = addressbook::collect_phone_handles(*phones);
    if (auto emails = read_text(statement, columns["emails"])) {
      for (std::string& e : addressbook::collect_email_handles(*emails)) handles.push_back(std::move(e));
    }
    // A column that holds text yields at least one handle, possibly an empty one, so the list is
    // empty only when both columns are absent.
    if (handles.empty()) continue;
    entries.push_back(AvatarEntry{std::move(*source), std::move(handles)});
  }
  logging::debug(kTarget, "indexed_avatar_sources", {{"entries", entries.size()}});
  return entries;
}

std::optional<std::vector<std::uint8_t>> load_external_avatar_bytes(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  // Logs the kind of error but not the path, which would reveal where the user's files lie.
  if (!bytes) logging::warn(kTarget, "external_avatar_read_failed", {{"error_type", kIoErrorType}});
  return bytes;
}

// Wide pictures divide by the aspect ratio and all others multiply by it. 1000 x 500 has aspect 2,
// and 125 / 2 = 62.5 is cut to 62; a square takes the second branch and gives 125 x 125. The short
// side can become 0, as with 4000 x 4, where 125 / 1000 is 0.125, so the caller has to check for
// it.
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t longest_side) {
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  const float side = static_cast<float>(longest_side);
  if (aspect > 1.0f) return {longest_side, static_cast<std::uint32_t>(side / aspect)};
  return {static_cast<std::uint32_t>(aspect * side), longest_side};
}

// Looks in the cache, does the expensive work unlocked, then stores the result. The cache key
// covers the input bytes but neither the side nor the quality, so every call with `use_cache` must
// pass the same pair; resize_avatar uses 125 and 60.
std::optional<std::vector<std::uint8_t>> resize_and_encode_avatar(std::span<const std::uint8_t> bytes,
                                                                  std::uint32_t longest_side, std::uint8_t quality,
                                                                  bool use_cache) {
  if (bytes.empty()) return std::nullopt;
  Digest digest{};
  if (use_cache) {
    digest = sha256(bytes);
    ResizeCache& cache = resize_cache();
    // The lock ends with this block, and a hit is copied out while it is still held. Two threads
    // that miss on the same picture both do the work, and the later one overwrites the entry.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(digest); it != cache.entries.end()) {
      logging::debug(kTarget, "avatar_cache_hit");
      return it->second;
    }
  }

  auto decoded = image::decode_rgb(bytes);
  // Stored pictures may still carry a marker byte in front, so a failed decode is tried again from
  // the second byte. The early return for empty input keeps subspan(1) within range, and a warning
  // is logged only when both attempts fail.
  if (std::holds_alternative<image::ImageError>(decoded)) decoded = image::decode_rgb(bytes.subspan(1));
  if (std::holds_alternative<image::ImageError>(decoded)) {
    logging::warn(kTarget, "avatar_decode_failed", {{"error_type", kImageErrorType}});
    return std::nullopt;
  }
  const image::RgbImage& source = std::get<image::RgbImage>(decoded);
  const auto [width, height] = target_size(source.width, source.height, longest_side);
  // A side that rounds to 0 (a picture far longer than wide) has nothing to encode.
  if (width == 0 || height == 0) {
    logging::warn(kTarget, "avatar_encode_failed", {{"error_type", kImageErrorType}});
    return std::nullopt;
  }
  auto encoded = image::encode_jpeg(image::resample_lanczos3(source, width, height), quality);
  if (std::holds_alternative<image::ImageError>(encoded)) {
    logging::warn(kTarget, "avatar_encode_failed", {{"error_type", kImageErrorType}});
    return std::nullopt;
  }
  std::vector<std::uint8_t>& jpeg = std::get<std::vector<std::uint8_t>>(encoded);
  // An output below 50 bytes is treated as no picture; it is neither cached nor logged.
  if (jpeg.size() < 50) return std::nullopt;
  logging::debug(kTarget, "avatar_processed", {{"output_size", jpeg.size()}});

  if (use_cache) {
    ResizeCache& cache = resize_cache();
    std::lock_guard lock(cache.mutex);
    // Emptying before inserting keeps the limit: with 2048 entries present, the next new picture
    // leaves a map of size 1.
    if (cache.entries.size() >= kResizeCacheCapacity) cache.entries.clear();
    cache.entries.insert_or_assign(digest, jpeg);
  }
  // `jpeg` is a reference into the variant, so without the explicit move the return would copy it.
  // The cache must take its own copy before this point.
  return std::move(jpeg);
}

std::optional<std::vector<std::uint8_t>> resize_avatar(std::span<const std::uint8_t> bytes) {
  logging::Span span(logging::Level::Debug, kTarget, "resize_avatar", {{"input_size", bytes.size()}});
  return resize_and_encode_avatar(bytes, 125, 60, true);
}

std::optional<std::vector<std::uint8_t>> resize_avatar_for_display(std::span<const std::uint8_t> bytes) {
  logging::Span span(logging::Level::Debug, kTarget, "resize_avatar_for_display", {{"input_size", bytes.size()}});
  return resize_and_encode_avatar(bytes, 512, 88, false);
}

size_t resize_cache_size_for_testing() {
  ResizeCache& cache = resize_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

void clear_resize_cache_for_testing() {
  ResizeCache& cache = resize_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace engine::contacts::avatars
