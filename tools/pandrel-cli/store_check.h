// What the tool tells a user about the Contacts stores and the call history before the engine reads
// them. The engine names no path in its log, so a store it cannot read shows there only as a kind of
// failure; these checks name the file, with the reason, so that the user knows which one to look at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::cli {

// The store file's name in a Contacts folder and in each of its "Sources/<id>" folders.
inline constexpr std::string_view kContactsStoreName = "AddressBook-v22.abcddb";

// One sentence per Contacts store under `contactsFolder` that cannot be read as an SQLite database
// (unreadable, not a file, not a database), and for a folder that exists but cannot be listed. A
// missing folder or a folder without stores says nothing: there is simply nothing to read.
std::vector<std::string> contactsStoreWarnings(const std::filesystem::path& contactsFolder);

// The call-history store the engine reads: "PANDREL_CALL_HISTORY_DB_PATH" when set (nothing when it
// is set and empty: call history switched off), else "$HOME/Library/Application Support/
// CallHistoryDB/CallHistory.storedata".
std::optional<std::filesystem::path> callHistoryPath();

// A sentence when the call-history store is there but cannot be read as an SQLite database (the
// engine then fails the bundle build) or cannot even be looked at (the engine leaves calls out);
// nothing when it is readable, absent or switched off.
std::optional<std::string> callHistoryWarning();

// Why `file` cannot be read as an SQLite database ("permission denied", "not a file", "not an SQLite
// database"), or nothing when its first bytes are an SQLite header.
std::optional<std::string> unreadableDatabaseReason(const std::filesystem::path& file);

}  // namespace pandrel::cli
