// A demo home: a folder laid out like a user's home directory with realistic data in every store the
// engine reads, for the demo run and for end-to-end tests that point HOME at it.
//
// Each store is written by one step of `write_demo_home` (see demo_home.cpp): the Messages database
// now; the Contacts stores and the call history join as further steps, each from its own builder in
// testing/. A step writes under `home` only, with the paths the real system uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/messages_db.h"

namespace pandrel::fixtures {

struct DemoHomeOptions {
  MessagesSchema messages_schema = MessagesSchema::modern();
  // Leave chat.db in WAL mode with a "-wal" file beside it, as a running Messages app does.
  bool messages_wal = true;
  // About this many bytes of text in an older history of long messages (add_long_history), for a
  // snapshot bundle of many parts; 0 leaves it out.
  std::uint64_t long_history_bytes = 0;
};

struct DemoHomeStore {
  std::string name;             // "messages", ...
  std::filesystem::path path;   // the file written
};

struct DemoHome {
  std::filesystem::path home;
  std::vector<DemoHomeStore> stores;  // in the order written
  // The path of the store named `name`; empty when the home has no such store.
  std::filesystem::path store(const std::string& name) const;
};

// "<home>/Library/Messages/chat.db".
std::filesystem::path demo_chat_db_path(const std::filesystem::path& home);

// Writes a whole demo home under `home` (created when missing; stores already there are replaced).
// Deterministic: the same options give the same files. Throws std::runtime_error on a write failure.
DemoHome write_demo_home(const std::filesystem::path& home, const DemoHomeOptions& options = {});

}  // namespace pandrel::fixtures
