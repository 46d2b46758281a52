// The user's contacts, read straight from the Contacts application's SQLite stores: finding the store
// files of a Contacts directory, and turning each person or organisation card into a ContactRecord with
// its display name (company cards, name order and separator by script), given name, unique id and its
// phone and e-mail handles in normalised form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../db/sqlite.h"
#include "../result.h"

namespace engine::contacts::addressbook {

inline constexpr std::string_view kStoreFileName = "AddressBook-v22.abcddb";

struct ContactRecord {
  std::string display_name;              // never empty
  std::vector<std::string> phones;       // one normalised handle per phone entry, store order, may repeat
  std::vector<std::string> emails;       // one trimmed, lower-cased handle per e-mail entry
  std::optional<std::string> given_name; // the trimmed first name, absent when blank
  std::optional<std::string> unique_id;  // the trimmed ZUNIQUEID, absent when blank
  bool operator==(const ContactRecord&) const = default;
};

// Every store in `directory`: the top-level "AddressBook-v22.abcddb" first, then the one in each
// sub-directory of "Sources", in the file system's listing order. Never fails: whatever cannot be
// listed or read contributes nothing.
std::vector<std::filesystem::path> find_addressbook_databases(const std::filesystem::path& directory);

// Runs the contact query on an open store and returns the accepted cards in primary-key order. Fails
// with EngineError::Sqlite when the query cannot be prepared (a store lacking a table or column) or a
// row cannot be stepped; column values that cannot be read count as absent.
Result<std::vector<ContactRecord>> load_contacts(db::Connection& connection);

// The handles of a comma-joined phone column: one per piece (empty pieces included), trimmed and
// normalised as a phone number with the current default region.
std::vector<std::string> collect_phone_handles(std::string_view joined);

// The handles of a U+001F-joined e-mail column: one per piece, trimmed and fully lower-cased.
std::vector<std::string> collect_email_handles(std::string_view joined);

}  // namespace engine::contacts::addressbook
