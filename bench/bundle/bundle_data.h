// The bundle benchmark's home folder: a large Messages history with everything the bundle build reads
// beside it, written once into the benchmark cache folder and reused.
//
//   <home>/Library/Messages/chat.db                                   the Messages database
//   <home>/Library/Messages/Attachments/xx/yy/<guid>/...              attachment folders and group photos
//   <home>/Library/Application Support/AddressBook/AddressBook-v22.abcddb          the top-level store
//   <home>/Library/Application Support/AddressBook/Sources/<id>/AddressBook-v22.abcddb   an account source
//   .../Sources/<id>/.AddressBook-v22_SUPPORT/_EXTERNAL_DATA/<name>                 pictures kept outside
//
// The history: 2,000 conversations (1,700 direct, of which a few are junk, and 300 groups of 3 to 12
// people, most of them named, some with a group photo) and `message_count` messages over eight years,
// spread very unevenly (a few busy conversations, a long tail). About two in five are the user's own;
// texts run from a word to a few hundred (mostly short), with the odd emoji, link and non-Latin text;
// newer messages carry an attributed body beside their text and some only the body; there are
// tapbacks on recent messages of the same conversation, attachments (with their rows and folders),
// and group renames. The address book names most handles, with numbers written the way people type
// them, holds a few hundred more people who never wrote, and gives a few hundred cards a real JPEG or
// PNG picture (in the row or as a file beside a source store); the user has a card with a picture.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pandrel::bench {

// What a generated home holds.
struct BundleHomeCounts {
  std::int64_t messages = 0;
  std::int64_t conversations = 0;
  std::int64_t direct_conversations = 0;
  std::int64_t group_conversations = 0;
  std::int64_t junk_conversations = 0;  // direct conversations marked as junk (the build drops them)
  std::int64_t handles = 0;
  std::int64_t contact_cards = 0;       // cards in all stores, the user's own included
  std::int64_t named_handles = 0;       // handles some card names
  std::int64_t avatars = 0;             // cards with a picture
  std::int64_t group_photos = 0;
  std::int64_t attachments = 0;
  std::int64_t tapbacks = 0;
  std::int64_t body_only_texts = 0;
};

struct BundleHome {
  std::filesystem::path home;
  std::filesystem::path chat_db;      // home/Library/Messages/chat.db
  std::filesystem::path addressbook;  // home/Library/Application Support/AddressBook
  BundleHomeCounts counts;
};

// Writes the home under `home` (replacing it). Deterministic for a given count.
BundleHomeCounts write_bundle_home(const std::filesystem::path& home, std::int64_t message_count);

// The cached home of `message_count` messages in the benchmark cache folder, written first when it is
// missing or was written by another version of the generator.
BundleHome cached_bundle_home(std::int64_t message_count);

}  // namespace pandrel::bench
