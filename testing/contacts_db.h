// Builders of macOS Contacts stores ("AddressBook-v22.abcddb"): the record, phone-number and e-mail
// tables with the columns the Contacts application writes, cards with names, display flags, numbers,
// addresses and picture blobs, and the external picture data kept beside a source store.
//
// Layout of a Contacts directory (Library/Application Support/AddressBook under a home):
//   AddressBook-v22.abcddb                          the top-level store
//   Sources/<source id>/AddressBook-v22.abcddb      one store per account source
//   Sources/<source id>/.AddressBook-v22_SUPPORT/_EXTERNAL_DATA/<name>   pictures kept outside a store
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pandrel::fixtures {

inline constexpr std::string_view kAddressBookStoreName = "AddressBook-v22.abcddb";

// One card of the record table with its phone numbers and e-mail addresses.
struct ContactCard {
  std::optional<std::int64_t> pk;  // Z_PK; the next free key when absent
  std::optional<std::string> unique_id;
  std::optional<std::string> first_name;
  std::optional<std::string> middle_name;
  std::optional<std::string> last_name;
  std::optional<std::string> organization;
  std::optional<std::string> composite_name;  // ZNAME
  std::optional<std::int64_t> display_flags;
  std::optional<std::string> display_flags_text;  // stored as TEXT instead, as a damaged store would
  std::vector<std::string> phones;                // ZFULLNUMBER values, in this order
  std::vector<std::string> emails;                // ZADDRESSNORMALIZED values, in this order
  std::optional<std::vector<std::uint8_t>> thumbnail_blob;  // ZTHUMBNAILIMAGEDATA, stored as given
  std::optional<std::vector<std::uint8_t>> image_blob;      // ZIMAGEDATA, stored as given
};

// The stored form of a picture kept in the row: one marker byte, then the picture.
std::vector<std::uint8_t> inline_picture_blob(const std::vector<std::uint8_t>& picture);
// The stored form of a reference to an external file: one marker byte, the 36-character file name and
// a final NUL byte (38 bytes).
std::vector<std::uint8_t> external_picture_blob(std::string_view name36);

enum class ContactsSchema {
  Full,
  WithoutEmailTable,     // the contact and avatar queries fail to prepare
  WithoutPictureColumns  // contacts load; the avatar query fails to prepare
};

// One store file, created (with its parent directories) by `create`; the connection stays open until
// the builder is destroyed.
class ContactsStore {
 public:
  static ContactsStore create(const std::filesystem::path& file, ContactsSchema schema = ContactsSchema::Full);
  ContactsStore(ContactsStore&&) noexcept = default;
  ContactsStore& operator=(ContactsStore&&) noexcept = default;

  // Inserts the card and its numbers and addresses; returns its Z_PK.
  std::int64_t add(const ContactCard& card);
  // Runs raw SQL against the store (to damage it on purpose).
  void execute(std::string_view sql);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  ContactsStore(std::filesystem::path path, sqlite3* db, ContactsSchema schema)
      : path_(std::move(path)), db_(db), schema_(schema) {}

  std::filesystem::path path_;
  std::unique_ptr<sqlite3, Closer> db_;
  ContactsSchema schema_ = ContactsSchema::Full;
  std::int64_t next_pk_ = 1;
  std::int64_t next_child_pk_ = 1;
};

// home/Library/Application Support/AddressBook
std::filesystem::path addressbook_dir(const std::filesystem::path& home);
// addressbook/Sources/<source id>
std::filesystem::path source_dir(const std::filesystem::path& addressbook, std::string_view source_id);
// The store path at the top level (no source id) or of a source.
std::filesystem::path store_path(const std::filesystem::path& addressbook, std::optional<std::string_view> source_id);
// Writes a picture file into a source's external data folder; returns its path.
std::filesystem::path write_external_picture(const std::filesystem::path& addressbook, std::string_view source_id,
                                             std::string_view name, const std::vector<std::uint8_t>& bytes);

}  // namespace pandrel::fixtures
