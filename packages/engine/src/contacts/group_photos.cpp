#include "group_photos.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>

#include "../logging.h"
#include "file_bytes.h"
#include "text.h"

namespace engine::contacts::group_photos {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "engine::contacts::group_photos";

constexpr const char* kPairsQuery =
    "SELECT\n"
    "\tROWID,\n"
    "\tguid,\n"
    "\tproperties\n"
    "FROM chat\n"
    "WHERE style = 43\n"
    "\tAND properties IS NOT NULL";

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CFree {
  void operator()(char* p) const { std::free(p); }
};

// The "groupPhotoGuid" string of a property list. Returns false when the bytes do not decode.
bool photo_guid_of(const std::vector<std::uint8_t>& blob, std::optional<std::string>& guid) {
  if (blob.empty() || blob.size() > UINT32_MAX) return false;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(blob.data()), static_cast<uint32_t>(blob.size()), &raw);
  if (!raw) return false;
  PlistPtr root(raw);
  if (plist_get_node_type(raw) != PLIST_DICT) return true;
  plist_t item = plist_dict_get_item(raw, "groupPhotoGuid");
  if (!item || plist_get_node_type(item) != PLIST_STRING) return true;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  std::unique_ptr<char, CFree> owned(value);
  if (value && *value) guid = std::string(value);
  return true;
}

// Whether the entry's path is a directory (a link to one counts). The type the listing reported is
// used when it has one, so a tree of thousands of folders is walked without a stat call per folder.
bool is_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  std::ignore = fs::status(path, ec);
  return !ec;
}

}  // namespace

Result<GroupPhotoGuidPairs> load_group_photo_guid_pairs(db::Connection& connection) {
  auto prepared = connection.prepare(kPairsQuery);
  if (!prepared) return to_engine_error(prepared.error());
  db::Statement& statement = *prepared;
  auto map = db::ColumnMap::resolve(statement, {"guid", "properties"});
  if (!map) return to_engine_error(map.error());
  const int guid_column = (*map)["guid"];
  const int properties_column = (*map)["properties"];

  GroupPhotoGuidPairs pairs;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return to_engine_error(stepped.error());
    if (!*stepped) break;
    auto chat_guid = statement.get_text(guid_column);
    if (!chat_guid) return to_engine_error(chat_guid.error());
    auto properties = statement.get_optional_blob(properties_column);
    if (!properties) return to_engine_error(properties.error());
    if (!properties->has_value()) continue;

    std::optional<std::string> photo_guid;
    if (!photo_guid_of(**properties, photo_guid)) {
      logging::warn(kTarget, "group_photo_properties_parse_failed", {{"error_type", kPlistErrorType}});
      continue;
    }
    if (!photo_guid) continue;
    logging::debug(kTarget, "group_photo_guid_found");
    pairs.insert_or_assign(std::move(*chat_guid), std::move(*photo_guid));
  }
  return pairs;
}

std::optional<std::vector<fs::directory_entry>> read_attachments_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logging::warn(kTarget, "group_photo_attachments_directory_read_failed", {{"error_type", kIoErrorType}});
    return std::nullopt;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(*it);
    if (ec) break;  // the rest of the listing cannot be read
  }
  return entries;
}

GroupPhotos load_group_photos_for_pairs(const GroupPhotoGuidPairs& pairs, const fs::path& attachments_dir) {
  logging::Span span(logging::Level::Debug, kTarget, "load_group_photos_for_pairs");
  GroupPhotos photos;
  if (pairs.empty()) return photos;
  if (!path_exists(attachments_dir)) {
    logging::warn(kTarget, "attachments_directory_not_found");
    return photos;
  }

  std::set<std::string> wanted;
  for (const auto& [chat, photo] : pairs) wanted.insert(photo);
  std::unordered_map<std::string, fs::path> found;

  auto walk = [&]() {
    auto level_one = read_attachments_dir(attachments_dir);
    if (!level_one) return;
    for (const fs::directory_entry& one : *level_one) {
      if (!is_dir(one)) continue;
      auto level_two = read_attachments_dir(one.path());
      if (!level_two) continue;
      for (const fs::directory_entry& two : *level_two) {
        if (!is_dir(two)) continue;
        auto level_three = read_attachments_dir(two.path());
        if (!level_three) continue;
        for (const fs::directory_entry& listed : *level_three) {
          const fs::path& entry = listed.path();
          const std::string name = text::from_utf8_lossy(entry.filename().native());
          const std::string* match = nullptr;
          if (auto it = wanted.find(name); it != wanted.end() && !found.contains(name)) {
            match = &*it;
          } else {
            for (const std::string& guid : wanted) {
              if (!found.contains(guid) && name.find(guid) != std::string::npos) {
                match = &guid;
                break;
              }
            }
          }
          if (!match) continue;
          fs::path photo = entry / "GroupPhotoImage";
          if (!path_exists(photo)) continue;
          logging::debug(kTarget, "group_photo_file_found");
          found.emplace(*match, std::move(photo));
          if (found.size() == wanted.size()) return;
        }
      }
    }
  };
  if (!wanted.empty()) walk();

  for (const auto& [chat, photo_guid] : pairs) {
    auto it = found.find(photo_guid);
    if (it == found.end()) continue;
    auto bytes = read_file_bytes(it->second);
    if (!bytes) {
      logging::warn(kTarget, "group_photo_read_failed", {{"error_type", kIoErrorType}});
      continue;
    }
    if (auto jpeg = avatars::resize_avatar(*bytes)) {
      photos.insert_or_assign(chat, avatars::ProcessedAvatar::from_bytes(std::move(*jpeg)));
    }
  }
  logging::debug(kTarget, "loaded_group_photos", {{"total", photos.size()}});
  return photos;
}

Result<GroupPhotos> load_group_photos(db::Connection& connection, const fs::path& attachments_dir) {
  logging::Span span(logging::Level::Debug, kTarget, "load_group_photos");
  ENGINE_TRY(GroupPhotoGuidPairs pairs, load_group_photo_guid_pairs(connection));
  return load_group_photos_for_pairs(pairs, attachments_dir);
}

}  // namespace engine::contacts::group_photos
