// The Contacts, attachments and call-history part of a demo home: everything the contact map, the
// group photos and the call loader read, laid out under `home` with the real system's paths and
// matched to the people of `realistic_messages` (messages_db.h).
//
//   Library/Application Support/AddressBook/AddressBook-v22.abcddb           the top-level store
//   Library/Application Support/AddressBook/Sources/<id>/AddressBook-v22.abcddb   an account source
//   .../Sources/<id>/.AddressBook-v22_SUPPORT/_EXTERNAL_DATA/<name>            a picture kept outside
//   Library/Messages/Attachments/3f/03/<photo guid>/GroupPhotoImage           the "Weekend Crew" photo
//   Library/Application Support/CallHistoryDB/CallHistory.storedata           a few dozen calls
//
// Deterministic: the same call writes the same bytes. Throws std::runtime_error on a write failure.
#pragma once

#include <filesystem>
#include <vector>

#include "testing/demo_home.h"

namespace pandrel::fixtures {

// The account source of the demo Contacts directory.
inline constexpr const char* kDemoContactsSourceId = "8E3A1F20-5B6C-4D7E-9F80-A1B2C3D4E5F6";
// The group photo guid that realistic_messages() puts into the "Weekend Crew" chat.
inline constexpr const char* kDemoGroupPhotoGuid = "A7C4E1B2-3D5F-4A6B-8C9D-0E1F2A3B4C5D";

// Writes the stores and returns them in the order written, named "contacts", "contacts_source",
// "group_photo" and "call_history".
std::vector<DemoHomeStore> write_demo_home_contacts(const std::filesystem::path& home);

}  // namespace pandrel::fixtures
