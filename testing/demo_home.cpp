/*
 * Writes the Messages database first, then the Contacts, attachment and call-history files, and
 * gathers the name and path of each in one list, which store() searches for the first match.
 */
#include "testing/demo_home.h"

#include "testing/demo_home_contacts.h"

namespace pandrel::fixtures {

namespace fs = std::filesystem;

fs::path DemoHome::store(const std::string& name) const {
  for (const DemoHomeStore& s : stores) {
    if (s.name == name) return s.path;
  }
  return {};
}

fs::path demo_chat_db_path(const fs::path& home) { return home / "Library" / "Messages" / "chat.db"; }

namespace {

void write_messages(const fs::path& home, const DemoHomeOptions& options, DemoHome& out) {
  fs::path path = demo_chat_db_path(home);
  RealisticMessages messages = realistic_messages(options.messages_schema);
  // The long history joins the same in-memory messages, so it must be added before write() puts
  // them into chat.db; with 0 bytes the step is skipped.
  if (options.long_history_bytes > 0) add_long_history(messages, options.long_history_bytes);
  messages.db.write(path, WriteOptions{.wal = options.messages_wal});
  fs::create_directories(home / "Library" / "Messages" / "Attachments");
  out.stores.push_back({"messages", path});
}

}  // namespace

DemoHome write_demo_home(const fs::path& home, const DemoHomeOptions& options) {
  DemoHome out;
  out.home = home;
  fs::create_directories(home);
  // One step per store.
  write_messages(home, options, out);
  for (DemoHomeStore& store : write_demo_home_contacts(home)) out.stores.push_back(std::move(store));
  return out;
}

}  // namespace pandrel::fixtures
