// For the bundle tests and the bundle benchmark: Messages histories at the edges of what the build
// meets, made inside SQLite from a small fixture database so that the writing process never holds
// the large parts itself.
//   a huge message: one text of a chosen size among a few short ones
//   a long chat: one conversation holding a chosen number of messages
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testing/messages_db.h"

namespace engine::api::upload::sync_bootstrap {

// How a huge text reads: one letter over and over (it compresses to almost nothing), or random
// hexadecimal digits (about half its size compressed).
enum class HugeTextKind { Repeated, Random };

namespace bad_history_detail {

inline void exec_or_throw(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("bad history: " + text + " in " + sql);
  }
}

// The database at `path`, opened for writing, closed on every path out.
class WritableHistory {
 public:
  explicit WritableHistory(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("bad history: cannot open " + path.string());
    }
  }
  ~WritableHistory() { sqlite3_close(db_); }
  WritableHistory(const WritableHistory&) = delete;
  WritableHistory& operator=(const WritableHistory&) = delete;

  void exec(const std::string& sql) { exec_or_throw(db_, sql); }

  // The message table's columns other than those listed (comma-separated, quoted names).
  std::string message_columns_except(const std::string& excluded) {
    std::string columns;
    sqlite3_stmt* info = nullptr;
    const std::string sql = "SELECT name FROM pragma_table_info('message') WHERE name NOT IN (" + excluded + ")";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &info, nullptr) != SQLITE_OK) {
      throw std::runtime_error("bad history: cannot read the message table's columns");
    }
    while (sqlite3_step(info) == SQLITE_ROW) {
      columns += std::string(", \"") + reinterpret_cast<const char*>(sqlite3_column_text(info, 0)) + "\"";
    }
    sqlite3_finalize(info);
    return columns;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace bad_history_detail

// Writes at `path` one direct chat of five short messages, the third of which holds `bytes` bytes of
// text (and no attributed body) of the given kind.
inline void write_history_with_huge_message(const std::filesystem::path& path, std::uint64_t bytes,
                                            HugeTextKind kind) {
  pandrel::fixtures::MessagesDb db;
  const auto ann = db.add_handle("+14155552671");
  const auto chat = db.add_direct_chat(ann);
  std::int64_t huge = 0;
  for (int i = 0; i < 5; i++) {
    const auto id = db.add_received(chat, ann, "short " + std::to_string(i));
    if (i == 2) huge = id;
  }
  db.write(path);
  bad_history_detail::WritableHistory history(path);
  const std::string n = std::to_string(bytes);
  const std::string text = kind == HugeTextKind::Repeated
                               ? "substr(replace(hex(zeroblob((" + n + " + 1) / 2)), '0', 'a'), 1, " + n + ")"
                               : "substr(hex(randomblob((" + n + " + 1) / 2)), 1, " + n + ")";
  history.exec("UPDATE message SET text = " + text + ", attributedBody = NULL WHERE ROWID = " + std::to_string(huge));
}

// Writes at `path` one direct chat holding `count` (at least 1) messages, each a short text of its own
// ("message <i> of a long chat", i from 0), half of them the user's, a second apart. The chat has the
// modern schema's join table, with each message's date.
inline void write_history_with_long_chat(const std::filesystem::path& path, std::int64_t count) {
  pandrel::fixtures::MessagesDb db;
  const auto ann = db.add_handle("+14155552671");
  const auto chat = db.add_direct_chat(ann);
  const auto first = db.add_received(chat, ann, "message 0 of a long chat");
  db.write(path);
  bad_history_detail::WritableHistory history(path);
  const std::string columns = history.message_columns_except("'ROWID', 'guid', 'text', 'date', 'is_from_me'");
  const std::string seed = std::to_string(first);
  if (count < 2) return;
  history.exec("BEGIN");
  // Copies of the first message with their own guid, text, time and sender; the join rows follow.
  history.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(count - 1) + ") INSERT INTO message (guid, text, date, is_from_me" + columns +
               ") SELECT guid || '-' || i, 'message ' || i || ' of a long chat', date + i * 1000000000, i % 2" +
               columns + " FROM message, n WHERE message.ROWID = " + seed);
  history.exec("INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT " + std::to_string(chat) +
               ", ROWID, date FROM message WHERE ROWID <> " + seed);
  history.exec("COMMIT");
}

}  // namespace engine::api::upload::sync_bootstrap
