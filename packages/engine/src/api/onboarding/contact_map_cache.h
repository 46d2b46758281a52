// The deck harvest's contact map cache: one slot per thread holding the last contact map built, keyed
// by the modification times of the Contacts directory and of every store file in it. A harvest on the
// same thread reuses the map while none of them changed; an empty map is never cached.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "contacts/contact_map.h"

namespace engine::api::onboarding {

struct ContactMapCacheKey {
  // The directory's own modification time; none when it cannot be read.
  std::optional<std::filesystem::file_time_type> address_book_modified;
  // Every store file found in the directory with its modification time (unreadable ones left out).
  std::map<std::filesystem::path, std::filesystem::file_time_type> database_files;
  bool operator==(const ContactMapCacheKey&) const = default;
};

ContactMapCacheKey contact_map_cache_key(const std::filesystem::path& addressbook_db_path);

// The contact map for the Contacts directory: the cached one while the key is unchanged, else a newly
// built one (the empty map, with a WARN event, when building fails). The map stays on this thread.
std::shared_ptr<const contacts::ContactMap> cached_contact_map(const std::string& addressbook_db_path);

}  // namespace engine::api::onboarding
