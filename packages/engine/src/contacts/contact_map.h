// The contact map: the engine's in-memory index of the user's contacts, built once per engine call from
// every Contacts store of a Contacts directory. For any handle from the Messages database or the call
// history it answers the contact's display name, given name, stable identity and picture (thumbnail,
// memoised; or display size, fresh). It also carries the group conversations' photos.
//
// Every question first brings the handle to its canonical form (normalize.h) through a memo. A handle
// whose canonical form is empty resolves to nobody, and no card's empty handle is ever indexed.
//
// Ownership and threads: one operation owns a map (hold it in a std::shared_ptr for the call) and uses
// it from one thread at a time. The const questions may be asked concurrently: they change only the two
// memo maps, each behind its own mutex, and never hold a lock while normalising or processing a picture.
// The strings returned by the text questions stay valid as long as the map.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "../result.h"
#include "avatars.h"
#include "group_photos.h"

namespace engine::contacts {

// What the map knows about the card that holds a handle.
struct ResolvedContact {
  std::string display_name;
  std::optional<std::string> given_name;
  std::optional<std::string> contact_identity_id;  // the card's trimmed ZUNIQUEID
  bool operator==(const ResolvedContact&) const = default;
};

// Raw handle text -> normalised handle, shared and guarded.
struct HandleMemo {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> entries;
};

// The normalised form of `raw` under the current default region, memoised in `memo`.
std::string normalize_handle_cached(HandleMemo& memo, std::string_view raw);

class ContactMap {
 public:
  // Builds the map from every store of the Contacts directory `addressbook_dir` (opened read-only,
  // never created). The only error is EngineError::SqliteInit; a missing directory gives the empty map
  // with a WARN, and a store that cannot be opened or read is skipped with a WARN.
  static Result<ContactMap> from_addressbook_db(const std::filesystem::path& addressbook_dir);
  // No contacts, no pictures, no group photos.
  static ContactMap empty();

  ContactMap(ContactMap&&) noexcept = default;
  ContactMap& operator=(ContactMap&&) noexcept = default;
  ContactMap(const ContactMap&) = delete;
  ContactMap& operator=(const ContactMap&) = delete;

  std::optional<std::string_view> resolve(std::string_view handle) const;
  std::optional<std::string_view> resolve_given_name(std::string_view handle) const;
  std::optional<std::string_view> resolve_contact_identity(std::string_view handle) const;

  // The thumbnail (longest side 125, quality 60), shared between callers and memoised per normalised
  // handle; null when the handle has no usable picture (failures are retried on the next call).
  std::shared_ptr<const avatars::ProcessedAvatar> resolve_avatar(std::string_view handle) const;
  // The display-size picture (longest side 512, quality 88), made afresh; never memoised.
  std::optional<avatars::ProcessedAvatar> resolve_display_avatar(std::string_view handle) const;

  // Replaces the group photos with those read from the Messages database at `chat_db_path` and the
  // attachments tree. A missing or unopenable database, or a failed read, is logged and leaves the
  // photos as they were; the only error is EngineError::SqliteInit.
  Result<void> load_group_photos_from_db(const std::filesystem::path& chat_db_path,
                                         const std::filesystem::path& attachments_dir);
  // Replaces the group photos (the export assembly loads them itself when it can).
  void set_group_photos(group_photos::GroupPhotos photos) { group_photos_ = std::move(photos); }
  const group_photos::GroupPhotos& group_photos() const { return group_photos_; }
  // Hands the group photos over, leaving none.
  group_photos::GroupPhotos take_group_photos() { return std::exchange(group_photos_, {}); }
  // The photo of the group conversation `chat_guid`, or null.
  const avatars::ProcessedAvatar* group_photo(std::string_view chat_guid) const;

  // Every indexed normalised handle with its contact (unordered).
  const std::unordered_map<std::string, ResolvedContact>& contacts_by_handle() const { return contacts_by_handle_; }

 private:
  struct AvatarMemo {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const avatars::ProcessedAvatar>> entries;
  };

  ContactMap();
  // The normalised key of `handle`, or nothing when it normalises to the empty string.
  std::optional<std::string> key_of(std::string_view handle) const;
  const ResolvedContact* find(std::string_view handle) const;
  std::optional<std::vector<std::uint8_t>> source_bytes(const std::string& key) const;

  std::unordered_map<std::string, ResolvedContact> contacts_by_handle_;
  std::unordered_map<std::string, std::shared_ptr<const avatars::AvatarSource>> avatar_sources_;
  std::shared_ptr<AvatarMemo> avatar_cache_;
  std::shared_ptr<HandleMemo> handle_cache_;
  group_photos::GroupPhotos group_photos_;
};

}  // namespace engine::contacts
