// Photos of group conversations. A group chat row of the Messages database names its photo by a guid
// inside its property list ("groupPhotoGuid"); the photo is a "GroupPhotoImage" file three levels down
// the Messages attachments tree, in a folder whose name contains that guid. Each photo found becomes a
// thumbnail ProcessedAvatar (avatars.h) keyed by the conversation's guid.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../db/sqlite.h"
#include "../result.h"
#include "avatars.h"

namespace engine::contacts::group_photos {

// Conversation guid -> photo guid, ascending by conversation guid (byte order).
using GroupPhotoGuidPairs = std::map<std::string, std::string>;
// Conversation guid -> its photo at thumbnail size.
using GroupPhotos = std::unordered_map<std::string, avatars::ProcessedAvatar>;

// Reads the photo guid of every group conversation (style 43) with a property list. A guid that is not
// text, or a properties value that is not a blob, fails the whole load with EngineError::Sqlite; a
// property list that does not decode is skipped with a WARN.
Result<GroupPhotoGuidPairs> load_group_photo_guid_pairs(db::Connection& connection);

// Finds each wanted photo in `attachments_dir` (attachments/one/two/<entry containing the guid>/
// GroupPhotoImage), stopping the walk as soon as every guid is found, and processes each conversation's
// photo with `avatars::resize_avatar`. Never fails: missing or broken photos are left out.
GroupPhotos load_group_photos_for_pairs(const GroupPhotoGuidPairs& pairs, const std::filesystem::path& attachments_dir);

// `load_group_photo_guid_pairs`, then `load_group_photos_for_pairs`.
Result<GroupPhotos> load_group_photos(db::Connection& connection, const std::filesystem::path& attachments_dir);

// The entries of one directory of the tree, in listing order, with the file types the listing
// reported, or nothing (logged at WARN) when it cannot be listed.
std::optional<std::vector<std::filesystem::directory_entry>> read_attachments_dir(const std::filesystem::path& dir);

}  // namespace engine::contacts::group_photos
