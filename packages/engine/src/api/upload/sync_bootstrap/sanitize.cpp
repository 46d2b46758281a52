/*
 * Measures each image asset by serialising its record, gathers the hashes of those that fit, then
 * drops the other assets and clears the conversation, contact and self avatar hashes that are not
 * among them.
 */
#include "api/upload/sync_bootstrap/sanitize.h"

#include <unordered_set>

#include "json.h"

namespace engine::api::upload::sync_bootstrap {

Result<models::UploadRecords> sanitize_records(models::UploadRecords records) {
  std::unordered_set<std::string> retained;
  retained.reserve(records.image_assets.size());
  std::string buffer;
  for (const auto& [hash, data] : records.image_assets) {
    buffer.clear();
    json::ObjectWriter w(buffer);
    w.string("data_b64", data).string("hash", hash).string("kind", "image");
    w.close();
    if (buffer.size() <= kMaxImageAssetRecordBytes) retained.insert(hash);
  }
  // `retained` holds only hashes of assets that fit, so equal counts mean none was too large.
  if (retained.size() == records.image_assets.size()) return records;

  auto keep = [&](std::optional<std::string>& hash) {
    if (hash && !retained.contains(*hash)) hash.reset();
  };
  for (auto& conversation : records.conversations) keep(conversation.group_photo_hash);
  for (auto& [handle, contact] : records.contacts) keep(contact.avatar_hash);
  std::erase_if(records.image_assets, [&](const auto& entry) { return !retained.contains(entry.first); });
  keep(records.self_avatar_hash);
  return records;
}

}  // namespace engine::api::upload::sync_bootstrap
