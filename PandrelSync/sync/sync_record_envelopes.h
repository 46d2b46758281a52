// The two envelopes that carry many sync records at once:
//   - SyncDeltaBundleEnvelope: changed records plus the identifiers of deleted ones; read and written.
//   - SyncBootstrapPageEnvelope: one page document of a first-sync snapshot, as the bundle builder
//     writes it; read only.
//
// Both are templates over four record types (conversation, message, call, contact). Each must read
// from one JSON object (core/json_coding.h: a static decode, or a JSONCoding specialisation), and,
// for a delta bundle to be written, write to one. The envelopes never look inside a record; a record
// that fails to read fails the whole envelope. sync/sync_record_bodies.h holds this program's record
// types; SyncDeltaBundle and SyncBootstrapPage below are the envelopes over them. A page's contacts
// carry only "name", "contact_identity_id" and "avatar_hash", hence SyncPageContactRecordBody there.
//
// JSON rules as for the record bodies: keys read in the order listed, required keys strictly,
// the others tolerantly (missing or null gives the default; a present value of the wrong type still
// fails), unknown members ignored, absent optionals not written, null never written. The first
// offending key names the error; nothing partial is returned.
//
// Values; copy and compare freely. Decoding and encoding run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_coding.h"
#include "sync/sync_record_bodies.h"

namespace pandrel::sync {

namespace detail {
// A collection that reads as empty when missing or null.
template <typename T>
T orEmpty(std::optional<T> value) {
  return value ? std::move(*value) : T();
}

// The "version" of a bootstrap page: an integer that must be the one supported version.
struct BootstrapPageVersion {
  static constexpr std::int64_t supported = 2;
  std::int64_t value;

  static BootstrapPageVersion decode(const coding::JSONValueReader& reader) {
    const std::int64_t value = reader.readInt64();
    if (value != supported) reader.failDataCorrupted("Unsupported bootstrap page version");
    return {value};
  }
};
}  // namespace detail

// What both envelopes carry, from "user_id" to "avatars_included", in this order:
// {"user_id", "synced_at", "conversations", "messages", "calls", "contacts", "image_assets",
//  "self_handles"?, "self_display_name"?, "self_avatar_hash"?, "avatars_included"}
template <typename Conversation, typename Message, typename Call, typename Contact>
class SyncRecordEnvelopeContents {
 public:
  const std::string& userId() const { return userId_; }
  // As the writer counts it (the bundle builder: milliseconds since 1970-01-01 00:00 UTC); carried
  // unchanged.
  std::int64_t syncedAt() const { return syncedAt_; }
  const std::vector<Conversation>& conversations() const { return conversations_; }
  const std::vector<Message>& messages() const { return messages_; }
  const std::vector<Call>& calls() const { return calls_; }
  const std::map<std::string, Contact>& contacts() const { return contacts_; }
  // Image asset hash to its base64 data.
  const std::map<std::string, std::string>& imageAssets() const { return imageAssets_; }
  // The user's own handles.
  const std::optional<std::vector<std::string>>& selfHandles() const { return selfHandles_; }
  const std::optional<std::string>& selfDisplayName() const { return selfDisplayName_; }
  const std::optional<std::string>& selfAvatarHash() const { return selfAvatarHash_; }
  bool avatarsIncluded() const { return avatarsIncluded_; }

  friend bool operator==(const SyncRecordEnvelopeContents&, const SyncRecordEnvelopeContents&) = default;

 protected:
  SyncRecordEnvelopeContents() = default;

  // Reads the members listed above; with `emptySelfHandlesAreAbsent` a present "self_handles": []
  // reads as absent.
  void decodeContents(const coding::JSONObjectReader& object, bool emptySelfHandlesAreAbsent) {
    userId_ = object.decode<std::string>("user_id");
    syncedAt_ = object.decode<std::int64_t>("synced_at");
    conversations_ = detail::orEmpty(object.decodeIfPresent<std::vector<Conversation>>("conversations"));
    messages_ = detail::orEmpty(object.decodeIfPresent<std::vector<Message>>("messages"));
    calls_ = detail::orEmpty(object.decodeIfPresent<std::vector<Call>>("calls"));
    contacts_ = detail::orEmpty(object.decodeIfPresent<std::map<std::string, Contact>>("contacts"));
    imageAssets_ = detail::orEmpty(object.decodeIfPresent<std::map<std::string, std::string>>("image_assets"));
    selfHandles_ = object.decodeIfPresent<std::vector<std::string>>("self_handles");
    if (emptySelfHandlesAreAbsent && selfHandles_ && selfHandles_->empty()) selfHandles_.reset();
    selfDisplayName_ = object.decodeIfPresent<std::string>("self_display_name");
    selfAvatarHash_ = object.decodeIfPresent<std::string>("self_avatar_hash");
    avatarsIncluded_ = object.decodeIfPresent<bool>("avatars_included").value_or(true);
  }

  std::string userId_;
  std::int64_t syncedAt_ = 0;
  std::vector<Conversation> conversations_;
  std::vector<Message> messages_;
  std::vector<Call> calls_;
  std::map<std::string, Contact> contacts_;
  std::map<std::string, std::string> imageAssets_;
  std::optional<std::vector<std::string>> selfHandles_;
  std::optional<std::string> selfDisplayName_;
  std::optional<std::string> selfAvatarHash_;
  bool avatarsIncluded_ = true;
};

// A delta bundle:
// {"version", "user_id", "synced_at", "conversations", "messages", "calls", "contacts", "image_assets",
//  "self_handles"?, "self_display_name"?, "self_avatar_hash"?, "avatars_included",
//  "deleted_message_ids", "deleted_conversation_ids", "deleted_contact_handles", "deleted_call_ids",
//  "deleted_asset_hashes"}
// Every version number is accepted. The collections read as empty and "avatars_included" as true
// when missing or null, and are always written. selfHandles is never an empty list: an empty one
// becomes absent, in the constructor and in decoding, so an empty "self_handles" is not written back.
template <typename Conversation, typename Message, typename Call, typename Contact>
class SyncDeltaBundleEnvelope : public SyncRecordEnvelopeContents<Conversation, Message, Call, Contact> {
 public:
  SyncDeltaBundleEnvelope(std::int64_t version, std::string userId, std::int64_t syncedAt,
                          std::vector<Conversation> conversations, std::vector<Message> messages,
                          std::vector<Call> calls, std::map<std::string, Contact> contacts,
                          std::map<std::string, std::string> imageAssets,
                          std::optional<std::vector<std::string>> selfHandles,
                          std::optional<std::string> selfDisplayName, std::optional<std::string> selfAvatarHash,
                          bool avatarsIncluded, std::vector<std::string> deletedMessageIDs,
                          std::vector<std::string> deletedConversationIDs,
                          std::vector<std::string> deletedContactHandles, std::vector<std::string> deletedCallIDs,
                          std::vector<std::string> deletedAssetHashes)
      : version_(version),
        deletedMessageIDs_(std::move(deletedMessageIDs)),
        deletedConversationIDs_(std::move(deletedConversationIDs)),
        deletedContactHandles_(std::move(deletedContactHandles)),
        deletedCallIDs_(std::move(deletedCallIDs)),
        deletedAssetHashes_(std::move(deletedAssetHashes)) {
    this->userId_ = std::move(userId);
    this->syncedAt_ = syncedAt;
    this->conversations_ = std::move(conversations);
    this->messages_ = std::move(messages);
    this->calls_ = std::move(calls);
    this->contacts_ = std::move(contacts);
    this->imageAssets_ = std::move(imageAssets);
    if (selfHandles && !selfHandles->empty()) this->selfHandles_ = std::move(selfHandles);
    this->selfDisplayName_ = std::move(selfDisplayName);
    this->selfAvatarHash_ = std::move(selfAvatarHash);
    this->avatarsIncluded_ = avatarsIncluded;
  }

  std::int64_t version() const { return version_; }
  const std::vector<std::string>& deletedMessageIDs() const { return deletedMessageIDs_; }
  const std::vector<std::string>& deletedConversationIDs() const { return deletedConversationIDs_; }
  const std::vector<std::string>& deletedContactHandles() const { return deletedContactHandles_; }
  const std::vector<std::string>& deletedCallIDs() const { return deletedCallIDs_; }
  const std::vector<std::string>& deletedAssetHashes() const { return deletedAssetHashes_; }

  // Records carried: the conversations, messages, calls, contacts, image assets, self handles and
  // the five deletion lists, counted together.
  std::size_t logicalRecordCount() const {
    return this->conversations_.size() + this->messages_.size() + this->calls_.size() + this->contacts_.size() +
           this->imageAssets_.size() + (this->selfHandles_ ? this->selfHandles_->size() : 0) +
           deletedMessageIDs_.size() + deletedConversationIDs_.size() + deletedContactHandles_.size() +
           deletedCallIDs_.size() + deletedAssetHashes_.size();
  }

  static SyncDeltaBundleEnvelope decode(const coding::JSONValueReader& reader) {
    const coding::JSONObjectReader object = reader.readObject();
    SyncDeltaBundleEnvelope bundle;
    bundle.version_ = object.decode<std::int64_t>("version");
    bundle.decodeContents(object, /*emptySelfHandlesAreAbsent=*/true);
    bundle.deletedMessageIDs_ = decodeIdentifiers(object, "deleted_message_ids");
    bundle.deletedConversationIDs_ = decodeIdentifiers(object, "deleted_conversation_ids");
    bundle.deletedContactHandles_ = decodeIdentifiers(object, "deleted_contact_handles");
    bundle.deletedCallIDs_ = decodeIdentifiers(object, "deleted_call_ids");
    bundle.deletedAssetHashes_ = decodeIdentifiers(object, "deleted_asset_hashes");
    return bundle;
  }

  void encode(coding::JSONValueWriter& writer) const {
    coding::JSONObjectWriter object = writer.writeObject();
    object.encode("version", version_);
    object.encode("user_id", this->userId_);
    object.encode("synced_at", this->syncedAt_);
    object.encode("conversations", this->conversations_);
    object.encode("messages", this->messages_);
    object.encode("calls", this->calls_);
    object.encode("contacts", this->contacts_);
    object.encode("image_assets", this->imageAssets_);
    object.encodeIfPresent("self_handles", this->selfHandles_);
    object.encodeIfPresent("self_display_name", this->selfDisplayName_);
    object.encodeIfPresent("self_avatar_hash", this->selfAvatarHash_);
    object.encode("avatars_included", this->avatarsIncluded_);
    object.encode("deleted_message_ids", deletedMessageIDs_);
    object.encode("deleted_conversation_ids", deletedConversationIDs_);
    object.encode("deleted_contact_handles", deletedContactHandles_);
    object.encode("deleted_call_ids", deletedCallIDs_);
    object.encode("deleted_asset_hashes", deletedAssetHashes_);
  }

  friend bool operator==(const SyncDeltaBundleEnvelope&, const SyncDeltaBundleEnvelope&) = default;

 private:
  SyncDeltaBundleEnvelope() = default;

  static std::vector<std::string> decodeIdentifiers(const coding::JSONObjectReader& object, std::string_view key) {
    return detail::orEmpty(object.decodeIfPresent<std::vector<std::string>>(key));
  }

  std::int64_t version_ = 0;
  std::vector<std::string> deletedMessageIDs_;
  std::vector<std::string> deletedConversationIDs_;
  std::vector<std::string> deletedContactHandles_;
  std::vector<std::string> deletedCallIDs_;
  std::vector<std::string> deletedAssetHashes_;
};

// One bootstrap page document (read only):
// {"version" (must be 2), "page_index", "page_count", "user_id", "synced_at", "conversations",
//  "messages", "calls", "contacts", "image_assets", "self_handles"?, "self_display_name"?,
//  "self_avatar_hash"?, "avatars_included"}
// Any other version fails at once, as data corrupted at "version" ("Unsupported bootstrap page
// version"), before another key is read. The page index and count are not related or bounded. The
// collections read as empty and "avatars_included" as true when missing or null; a present empty
// "self_handles" stays an empty list (the header page of a user without handles writes one).
template <typename Conversation, typename Message, typename Call, typename Contact>
class SyncBootstrapPageEnvelope : public SyncRecordEnvelopeContents<Conversation, Message, Call, Contact> {
 public:
  static constexpr std::int64_t supportedVersion = detail::BootstrapPageVersion::supported;

  std::int64_t version() const { return version_; }
  std::int64_t pageIndex() const { return pageIndex_; }
  std::int64_t pageCount() const { return pageCount_; }

  static SyncBootstrapPageEnvelope decode(const coding::JSONValueReader& reader) {
    const coding::JSONObjectReader object = reader.readObject();
    SyncBootstrapPageEnvelope page;
    page.version_ = object.decode<detail::BootstrapPageVersion>("version").value;
    page.pageIndex_ = object.decode<std::int64_t>("page_index");
    page.pageCount_ = object.decode<std::int64_t>("page_count");
    page.decodeContents(object, /*emptySelfHandlesAreAbsent=*/false);
    return page;
  }

  friend bool operator==(const SyncBootstrapPageEnvelope&, const SyncBootstrapPageEnvelope&) = default;

 private:
  SyncBootstrapPageEnvelope() = default;

  std::int64_t version_ = 0;
  std::int64_t pageIndex_ = 0;
  std::int64_t pageCount_ = 0;
};

// The envelopes over this program's record bodies.
using SyncDeltaBundle = SyncDeltaBundleEnvelope<SyncConversationRecordBody, SyncMessageRecordBody,
                                                SyncCallRecordBody, SyncContactRecordBody>;
using SyncBootstrapPage = SyncBootstrapPageEnvelope<SyncConversationRecordBody, SyncMessageRecordBody,
                                                    SyncCallRecordBody, SyncPageContactRecordBody>;

}  // namespace pandrel::sync
