/*
 * Keys a per-thread slot by file modification times and rebuilds the contact map when the key
 * differs. The key is taken before the build, so a store that changes during the build leaves an
 * older time in the slot and the next call builds again. Callers share ownership of the map, so
 * replacing the slot does not invalidate one already handed out.
 */
#include "api/onboarding/contact_map_cache.h"

#include <string_view>
#include <system_error>

#include "contacts/addressbook.h"
#include "error.h"
#include "logging.h"

namespace engine::api::onboarding {
namespace {

constexpr std::string_view kTarget = "engine::api::onboarding";

// The error_code overload turns a missing or unreadable file into nullopt where the other one
// would throw.
std::optional<std::filesystem::file_time_type> modified(const std::filesystem::path& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

struct CacheSlot {
  ContactMapCacheKey key;
  std::shared_ptr<const contacts::ContactMap> map;
};

}  // namespace

ContactMapCacheKey contact_map_cache_key(const std::filesystem::path& addressbook_db_path) {
  ContactMapCacheKey key;
  key.address_book_modified = modified(addressbook_db_path);
  for (const auto& file : contacts::addressbook::find_addressbook_databases(addressbook_db_path))
    if (auto time = modified(file)) key.database_files.emplace(file, *time);
  return key;
}

std::shared_ptr<const contacts::ContactMap> cached_contact_map(const std::string& addressbook_db_path) {
  thread_local std::optional<CacheSlot> slot;
  ContactMapCacheKey key = contact_map_cache_key(addressbook_db_path);
  if (slot && slot->key == key) return slot->map;

  auto built = contacts::ContactMap::from_addressbook_db(addressbook_db_path);
  std::shared_ptr<const contacts::ContactMap> map;
  if (built.ok()) {
    map = std::make_shared<const contacts::ContactMap>(std::move(built).value());
  } else {
    logging::warn(kTarget, "onboarding_tunnel_contacts_load_failed", {{"error_type", kEngineErrorType}});
    map = std::make_shared<const contacts::ContactMap>(contacts::ContactMap::empty());
  }
  // An empty map leaves any earlier slot as it was, under its old key.
  if (!map->contacts_by_handle().empty()) slot = CacheSlot{std::move(key), map};
  return map;
}

}  // namespace engine::api::onboarding
