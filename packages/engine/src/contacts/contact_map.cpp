/*
 * Builds an index from normalised handles to contacts and picture sources, then answers lookups
 * from it. Building reads the stores in turn and fills the contact table after the last one; in
 * both tables a later entry for a handle replaces an earlier one. A lookup turns its handle into a
 * key through the handle memo and reads a table with that key, and pictures are resized only when
 * asked for. Group photos form a separate table keyed by chat, replaced as a whole after a
 * successful read.
 */
#include "contact_map.h"

#include <system_error>
#include <tuple>

#include "../db/util.h"
#include "../logging.h"
#include "addressbook.h"
#include "normalize.h"
#include "store_connection.h"

namespace engine::contacts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "engine::contacts";

// Any error from status counts as absence, so a path that cannot be examined is treated like a
// missing one. Status follows symbolic links, so a dangling link is absent too.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  std::ignore = fs::status(path, ec);
  return !ec;
}

}  // namespace

// Two threads may both miss and normalise the same text, because the lock is released in between;
// the second store then simply overwrites the first. The region is not part of the key, so an
// entry made under one default region keeps answering after the region changes.
std::string normalize_handle_cached(HandleMemo& memo, std::string_view raw) {
  const std::string key(raw);
  {
    std::lock_guard lock(memo.mutex);
    if (auto it = memo.entries.find(key); it != memo.entries.end()) return it->second;
  }
  std::string normalized = normalize::normalize_handle(raw, normalize::default_phone_region());
  {
    std::lock_guard lock(memo.mutex);
    memo.entries.insert_or_assign(key, normalized);
  }
  return normalized;
}

// The memos sit behind pointers because a mutex cannot be moved, while the map must be. A
// moved-from map has null memo pointers and must not be asked about handles.
ContactMap::ContactMap()
    : avatar_cache_(std::make_shared<AvatarMemo>()), handle_cache_(std::make_shared<HandleMemo>()) {}

ContactMap ContactMap::empty() { return ContactMap(); }

Result<ContactMap> ContactMap::from_addressbook_db(const fs::path& addressbook_dir) {
  logging::Span span(logging::Level::Info, kTarget, "from_addressbook_db");
  ENGINE_TRY_VOID(db::util::ensure_sqlite_initialized());
  if (!path_exists(addressbook_dir)) {
    logging::warn(kTarget, "address_book_directory_not_found");
    return empty();
  }

  const std::vector<fs::path> stores = addressbook::find_addressbook_databases(addressbook_dir);
  logging::debug(kTarget, "found_address_book_database_files", {{"files", stores.size()}});
  const avatars::ExternalAvatarIndex index = avatars::build_external_avatar_index(addressbook_dir);
  logging::debug(kTarget, "indexed_external_avatars", {{"external_count", index.size()}});

  ContactMap map;
  std::vector<addressbook::ContactRecord> records;
  for (const fs::path& store : stores) {
    auto connection = open_store_connection(store.string());
    if (!connection) {
      // This kind of error ends the whole build and drops what earlier stores gave; other open
      // errors cost only the one store.
      if (connection.error().kind() == EngineError::Kind::SqliteInit) return std::move(connection).error();
      logging::warn(kTarget, "contacts_database_open_failed", {{"error_type", kSqliteErrorType}});
      continue;
    }
    if (auto loaded = addressbook::load_contacts(**connection); loaded) {
      logging::debug(kTarget, "contacts_loaded_from_database", {{"count", loaded->size()}});
      for (auto& record : *loaded) records.push_back(std::move(record));
    } else {
      // There is no continue here: the pictures of a store are still indexed when its contacts
      // cannot be read.
      logging::warn(kTarget, "contacts_load_failed", {{"error_type", kEngineErrorType}});
    }
    if (auto entries = avatars::load_avatars_from_db(**connection, index); entries) {
      logging::debug(kTarget, "avatar_sources_indexed", {{"count", entries->size()}});
      for (auto& entry : *entries) {
        // All handles of one entry share a single source, so inline picture bytes are not
        // duplicated for each phone number or address.
        auto source = std::make_shared<const avatars::AvatarSource>(std::move(entry.source));
        for (const std::string& handle : entry.handles) {
          if (!handle.empty()) map.avatar_sources_.insert_or_assign(handle, source);
        }
      }
    } else {
      logging::warn(kTarget, "avatar_index_failed", {{"error_type", kEngineErrorType}});
    }
  }

  for (const addressbook::ContactRecord& record : records) {
    auto index_handle = [&](const std::string& handle) {
      if (handle.empty()) return;
      // The last record holding a handle wins, so the order of stores and of records within a
      // store decides the name. Handles go in as loaded and must already be in canonical form,
      // since lookups search by normalised key.
      map.contacts_by_handle_.insert_or_assign(
          handle, ResolvedContact{record.display_name, record.given_name, record.unique_id});
    };
    for (const std::string& phone : record.phones) index_handle(phone);
    for (const std::string& email : record.emails) index_handle(email);
  }
  return map;
}

std::optional<std::string> ContactMap::key_of(std::string_view handle) const {
  std::string key = normalize_handle_cached(*handle_cache_, handle);
  if (key.empty()) return std::nullopt;
  return key;
}

// The pointer refers into the contact table, which no method changes after the build. That is what
// lets the resolve functions return views instead of copies.
const ResolvedContact* ContactMap::find(std::string_view handle) const {
  auto key = key_of(handle);
  if (!key) return nullptr;
  auto it = contacts_by_handle_.find(*key);
  return it == contacts_by_handle_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> ContactMap::resolve(std::string_view handle) const {
  const ResolvedContact* contact = find(handle);
  if (!contact) return std::nullopt;
  return std::string_view(contact->display_name);
}

std::optional<std::string_view> ContactMap::resolve_given_name(std::string_view handle) const {
  const ResolvedContact* contact = find(handle);
  if (!contact || !contact->given_name) return std::nullopt;
  return std::string_view(*contact->given_name);
}

std::optional<std::string_view> ContactMap::resolve_contact_identity(std::string_view handle) const {
  const ResolvedContact* contact = find(handle);
  if (!contact || !contact->contact_identity_id) return std::nullopt;
  return std::string_view(*contact->contact_identity_id);
}

std::optional<std::vector<std::uint8_t>> ContactMap::source_bytes(const std::string& key) const {
  auto it = avatar_sources_.find(key);
  if (it == avatar_sources_.end()) return std::nullopt;
  const avatars::AvatarSource& source = *it->second;
  if (const auto* inline_avatar = std::get_if<avatars::InlineAvatar>(&source)) return inline_avatar->bytes;
  // An external picture is read from its path on each call, so a file that has gone since the
  // build shows up here and not earlier.
  return avatars::load_external_avatar_bytes(std::get<avatars::ExternalAvatar>(source).path);
}

std::shared_ptr<const avatars::ProcessedAvatar> ContactMap::resolve_avatar(std::string_view handle) const {
  auto key = key_of(handle);
  if (!key) return nullptr;
  {
    std::lock_guard lock(avatar_cache_->mutex);
    if (auto it = avatar_cache_->entries.find(*key); it != avatar_cache_->entries.end()) return it->second;
  }
  auto bytes = source_bytes(*key);
  if (!bytes) return nullptr;
  auto jpeg = avatars::resize_avatar(*bytes);
  if (!jpeg) return nullptr;
  auto picture = std::make_shared<const avatars::ProcessedAvatar>(avatars::ProcessedAvatar::from_bytes(std::move(*jpeg)));
  // The lock is taken again only after the slow work. If another thread stored a picture for this
  // key meanwhile, try_emplace keeps that one and this result is dropped, so both callers share
  // the same object.
  std::lock_guard lock(avatar_cache_->mutex);
  auto [it, inserted] = avatar_cache_->entries.try_emplace(*key, picture);
  return it->second;
}

std::optional<avatars::ProcessedAvatar> ContactMap::resolve_display_avatar(std::string_view handle) const {
  auto key = key_of(handle);
  if (!key) return std::nullopt;
  auto bytes = source_bytes(*key);
  if (!bytes) return std::nullopt;
  auto jpeg = avatars::resize_avatar_for_display(*bytes);
  if (!jpeg) return std::nullopt;
  return avatars::ProcessedAvatar::from_bytes(std::move(*jpeg));
}

// The pointer lasts only until the group photos are next loaded, set or taken.
const avatars::ProcessedAvatar* ContactMap::group_photo(std::string_view chat_guid) const {
  auto it = group_photos_.find(std::string(chat_guid));
  return it == group_photos_.end() ? nullptr : &it->second;
}

Result<void> ContactMap::load_group_photos_from_db(const fs::path& chat_db_path, const fs::path& attachments_dir) {
  logging::Span span(logging::Level::Info, kTarget, "load_group_photos_from_db");
  ENGINE_TRY_VOID(db::util::ensure_sqlite_initialized());
  if (!path_exists(chat_db_path)) {
    logging::warn(kTarget, "chat_database_not_found");
    return {};
  }
  auto connection = open_store_connection(chat_db_path.string());
  if (!connection) {
    if (connection.error().kind() == EngineError::Kind::SqliteInit) return std::move(connection).error();
    logging::warn(kTarget, "group_photo_database_open_failed", {{"error_type", kSqliteErrorType}});
    return {};
  }
  auto photos = group_photos::load_group_photos(**connection, attachments_dir);
  if (!photos) {
    logging::warn(kTarget, "failed_to_load_group_photos", {{"error_type", kEngineErrorType}});
    return {};
  }
  logging::debug(kTarget, "loaded_group_photos", {{"count", photos->size()}});
  // Reached only after a complete read, so every earlier return leaves the old photos alone. An
  // empty result counts as success and clears them.
  group_photos_ = std::move(*photos);
  return {};
}

}  // namespace engine::contacts
