/*
 * Loads chats, handles and participants into maps, then makes a single pass over the messages in
 * ROWID order while a second statement supplies the chat links in the same order, so the two can
 * be merged without a lookup per message. Per-chat counters, received handle ids, totals and word
 * counts fill up during that pass; the ranking and contact functions then turn them into the
 * result. The maps must be filled before the pass, because it only updates chats it can already
 * find. Two message sets run side by side: counted messages need an included chat, personal ones
 * do not.
 */
#include "api/metrics/message_scan.h"

#include <limits>

#include "api/metrics/location.h"
#include "api/metrics/words.h"
#include "contacts/normalize.h"
#include "contacts/text.h"
#include "db/message/attributed_body.h"
#include "db/util.h"

namespace engine::api::metrics::message_scan {
namespace {

// COALESCE reads a NULL flag as 0, and IS NULL yields 0 or 1, so the condition itself is never
// NULL. Rows with an associated message guid, such as reactions, are not personal.
constexpr std::string_view kPersonalCondition =
    "COALESCE(message.is_system_message, 0) = 0\n    AND COALESCE(message.group_action_type, 0) = 0\n"
    "    AND message.associated_message_guid IS NULL";

// Resumes the search behind each inserted piece, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Both variants yield the same nine column names, so the caller resolves columns the same way
// whether or not text is wanted.
std::string message_statement(bool contacts_only) {
  std::string text_columns;
  if (contacts_only) {
    text_columns = "NULL AS message_text,\n    NULL AS message_attributed_body";
  } else {
    // Text leaves the database only for personal messages the user sent. The attributed body is
    // selected only when the plain text is NULL, so a row never carries both.
    text_columns =
        "CASE\n        WHEN message.is_from_me = 1 AND {} THEN message.text\n        ELSE NULL\n    END AS message_text,\n"
        "    CASE\n        WHEN message.is_from_me = 1 AND {} AND message.text IS NULL\n        THEN message.attributedBody\n"
        "        ELSE NULL\n    END AS message_attributed_body";
    text_columns = replace_all(text_columns, "{}", kPersonalCondition);
  }
  std::string sql = "SELECT\n    message.ROWID AS message_rowid,\n    message.date AS message_date,\n";
  sql += "    message.is_from_me AS message_is_from_me,\n    message.handle_id AS message_handle_id,\n";
  sql += "    (" + counted_message_condition("message.") + ") AS is_counted_message,\n";
  sql += "    (" + std::string(kPersonalCondition) + ") AS is_personal_message,\n";
  // Turns nanoseconds since 2001 into Unix seconds and takes the UTC year: a date of 0 becomes
  // 978307200, which gives 2001. A NULL date gives a NULL year.
  sql += "    CAST(strftime('%Y', message.date / 1000000000 + 978307200, 'unixepoch') AS INTEGER) AS message_year,\n";
  // The ascending ROWID order is what lets the link cursor move forward only; any other order
  // would lose links.
  sql += "    " + text_columns + "\nFROM message\nORDER BY message.ROWID ASC";
  return sql;
}

// Reads a column SQLite may hold as an integer flag: non-zero integers are true.
db::SqlResult<bool> read_bool(const db::Statement& row, int index) {
  auto v = row.get_int64(index);
  if (!v) return v.error();
  return *v != 0;
}

// Evaluates the expression once, returns its error translated to an engine error, or moves the
// value into the declaration. It expands to several statements, so it cannot be the unbraced body
// of an if, and the line number in the temporary's name allows one use per line in a scope.
#define SCAN_TRY(decl, expr)                                 \
  auto ENGINE_TRY_CONCAT(scan_, __LINE__) = (expr);          \
  if (!ENGINE_TRY_CONCAT(scan_, __LINE__).ok())              \
    return to_engine_error(ENGINE_TRY_CONCAT(scan_, __LINE__).error()); \
  decl = std::move(ENGINE_TRY_CONCAT(scan_, __LINE__).value())

}  // namespace

void record_counted_message(CountedMessageTotals& totals, bool from_me, std::optional<std::int64_t> date,
                            std::optional<std::int32_t> year) {
  if (from_me) totals.sent_count += 1;
  // Compares every date because ROWID order need not be date order; a message without a date
  // leaves the minimum alone.
  if (date && (!totals.first_message_date || *date < *totals.first_message_date)) totals.first_message_date = date;
  if (year) totals.messages_per_year[*year] += 1;
}

std::optional<std::string> contact_key(std::string_view handle) {
  std::string_view trimmed = contacts::text::trim_start(handle);
  if (trimmed.size() >= 4) {
    std::string prefix;
    // The cast to unsigned char matters because tolower is undefined for negative char values,
    // which bytes above 127 can be.
    for (char c : trimmed.substr(0, 4)) prefix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (prefix == "urn:") return std::nullopt;
  }
  // Normalising folds different spellings of one number together: "+1 (415) 555-2671" and
  // "+14155552671" give the same key.
  std::string key = contacts::normalize::normalize_handle(handle, contacts::normalize::default_phone_region());
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<TopContact> top_contact(const ChatStates& chats) {
  std::unordered_map<std::string, std::uint64_t> totals;
  for (const auto& [rowid, state] : chats) {
    // The size counts join rows, duplicates included, so a chat that lists one handle twice is not
    // treated as 1:1. A lone participant without an id cannot be named and is skipped too.
    if (state.personal_message_count == 0 || state.participants.size() != 1 || !state.participants[0]) continue;
    auto key = contact_key(*state.participants[0]);
    if (!key) continue;
    // Adding by key merges several chats with the same person, for instance one per spelling of
    // the number.
    totals[*key] += state.personal_message_count;
  }
  std::optional<TopContact> best;
  for (auto& [key, total] : totals) {
    // The map's iteration order is unspecified, so the key comparison is what makes a tie come out
    // the same each time.
    if (!best || total > best->count || (total == best->count && key < best->key)) best = TopContact{key, total};
  }
  return best;
}

// Collects keys in a set, so a person who is both a sender and a participant counts once. Chat
// inclusion plays no part here.
std::uint64_t unique_contact_count(const ChatStates& chats, const std::unordered_set<std::int64_t>& received_handles,
                                   const Handles& handles) {
  std::unordered_set<std::string> keys;
  for (std::int64_t rowid : received_handles) {
    auto it = handles.find(rowid);
    if (it == handles.end() || !it->second) continue;
    if (auto key = contact_key(*it->second)) keys.insert(std::move(*key));
  }
  for (const auto& [rowid, state] : chats) {
    // A chat the user never wrote in adds nobody through its participant list; its people count
    // only if they sent a received personal message.
    if (!state.has_outgoing_personal) continue;
    for (const auto& participant : state.participants) {
      if (!participant) continue;
      if (auto key = contact_key(*participant)) keys.insert(std::move(*key));
    }
  }
  return keys.size();
}

Result<MessageScanResult> scan_messages(db::Connection& connection, bool contacts_only, std::uint32_t top_words_limit) {
  ChatStates chats;
  Handles handles;
  std::unordered_set<std::int64_t> received_handles;
  CountedMessageTotals totals;
  WordCounts word_counts;
  word_counts.reserve(32768);
  std::uint64_t tokenised = 0;

  SCAN_TRY(std::string chat_filter, chat_filter_condition(connection));

  {
    SCAN_TRY(db::Statement stmt, connection.prepare("SELECT chat.ROWID FROM chat WHERE " + chat_filter));
    while (true) {
      SCAN_TRY(bool row, stmt.step());
      if (!row) break;
      SCAN_TRY(std::int64_t chat_id, stmt.get_int64(0));
      chats[chat_id].included = true;
    }
  }
  {
    SCAN_TRY(db::Statement stmt, connection.prepare("SELECT handle.ROWID, handle.id FROM handle"));
    while (true) {
      SCAN_TRY(bool row, stmt.step());
      if (!row) break;
      SCAN_TRY(std::int64_t rowid, stmt.get_int64(0));
      SCAN_TRY(std::optional<std::string> id, stmt.get_optional_text(1));
      // A handle with a NULL id keeps its entry, so that it still takes a place in the participant
      // lists below.
      handles[rowid] = std::move(id);
    }
  }
  {
    SCAN_TRY(db::Statement stmt,
             connection.prepare("SELECT chat_handle_join.chat_id, chat_handle_join.handle_id FROM chat_handle_join"));
    while (true) {
      SCAN_TRY(bool row, stmt.step());
      if (!row) break;
      SCAN_TRY(std::optional<std::int64_t> chat_id, stmt.get_optional_int64(0));
      SCAN_TRY(std::optional<std::int64_t> handle_id, stmt.get_optional_int64(1));
      if (!chat_id || !handle_id) continue;
      auto handle = handles.find(*handle_id);
      if (handle == handles.end()) continue;
      // The index operator creates the chat when the filter left it out, with included still
      // false. That way filtered chats keep collecting personal messages for the contact figures.
      chats[*chat_id].participants.push_back(handle->second);
    }
  }

  SCAN_TRY(db::Statement links,
           connection.prepare("SELECT chat_message_join.message_id, chat_message_join.chat_id\nFROM chat_message_join\n"
                              "WHERE chat_message_join.message_id IS NOT NULL AND chat_message_join.chat_id IS NOT NULL\n"
                              "ORDER BY chat_message_join.message_id ASC"));
  SCAN_TRY(db::Statement messages, connection.prepare(message_statement(contacts_only)));
  SCAN_TRY(db::ColumnMap columns,
           db::ColumnMap::resolve(messages, {"message_rowid", "message_date", "message_is_from_me", "message_handle_id",
                                             "is_counted_message", "is_personal_message", "message_year",
                                             "message_text", "message_attributed_body"}));
  const int c_rowid = columns["message_rowid"], c_date = columns["message_date"],
            c_from_me = columns["message_is_from_me"], c_handle = columns["message_handle_id"],
            c_counted = columns["is_counted_message"], c_personal = columns["is_personal_message"],
            c_year = columns["message_year"], c_text = columns["message_text"],
            c_body = columns["message_attributed_body"];

  // The link cursor: the pending row (message id, chat id) not yet consumed.
  bool links_done = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> pending;
  // Clears the pending link first, so the end of the rows leaves it empty. The done flag keeps a
  // finished statement from being stepped again, which in SQLite can restart the query.
  auto advance_link = [&]() -> Result<void> {
    pending.reset();
    if (links_done) return {};
    auto row = links.step();
    if (!row) return to_engine_error(row.error());
    if (!*row) {
      links_done = true;
      return {};
    }
    auto message_id = links.get_int64(0);
    if (!message_id) return to_engine_error(message_id.error());
    auto chat_id = links.get_int64(1);
    if (!chat_id) return to_engine_error(chat_id.error());
    pending = std::make_pair(*message_id, *chat_id);
    return {};
  };
  // Puts the first link in place before the first message is read; the merge below expects a
  // pending link unless none are left.
  ENGINE_TRY_VOID(advance_link());

  std::vector<std::int64_t> message_chats;
  while (true) {
    SCAN_TRY(bool row, messages.step());
    if (!row) break;
    SCAN_TRY(std::optional<std::int64_t> from_me_value, messages.get_optional_int64(c_from_me));
    // NULL or any value other than 0 and 1 makes a message neither sent nor received.
    const bool from_me = from_me_value && *from_me_value == 1;
    const bool received = from_me_value && *from_me_value == 0;
    SCAN_TRY(bool personal, read_bool(messages, c_personal));
    SCAN_TRY(std::int64_t rowid, messages.get_int64(c_rowid));

    message_chats.clear();
    // Drops links to ids below this message and gathers those equal to it. With links (3,A),
    // (5,A), (5,B) and messages 4 and 5, message 4 discards the first link and gets no chats, and
    // message 5 gets A and B.
    while (pending && pending->first <= rowid) {
      if (pending->first == rowid) message_chats.push_back(pending->second);
      ENGINE_TRY_VOID(advance_link());
    }

    bool in_included_chat = false;
    for (std::int64_t chat_id : message_chats) {
      auto it = chats.find(chat_id);
      if (it == chats.end()) continue;
      if (personal) {
        // A personal message linked to two chats counts in both, unlike the totals below.
        it->second.personal_message_count += 1;
        if (from_me) it->second.has_outgoing_personal = true;
      }
      if (it->second.included) in_included_chat = true;
    }

    // The flag, not the number of links, decides, so a message in two included chats is counted
    // once.
    if (in_included_chat) {
      SCAN_TRY(bool counted, read_bool(messages, c_counted));
      if (counted) {
        SCAN_TRY(std::optional<std::int64_t> date, messages.get_optional_int64(c_date));
        SCAN_TRY(std::optional<std::int64_t> year64, messages.get_optional_int64(c_year));
        std::optional<std::int32_t> year;
        if (year64) {
          // Checked before the narrowing cast, so a year that does not fit ends the scan instead
          // of wrapping.
          if (*year64 < std::numeric_limits<std::int32_t>::min() || *year64 > std::numeric_limits<std::int32_t>::max())
            return to_engine_error(SqliteError::out_of_range(c_year, *year64));
          year = static_cast<std::int32_t>(*year64);
        }
        record_counted_message(totals, from_me, date, year);
      }
    }

    // Stands outside the inclusion test: words and senders are also taken from filtered chats and
    // from messages linked to no chat.
    if (personal) {
      if (received) {
        SCAN_TRY(std::optional<std::int64_t> handle_id, messages.get_optional_int64(c_handle));
        if (handle_id) received_handles.insert(*handle_id);
      } else if (from_me && !contacts_only) {
        SCAN_TRY(std::optional<std::string> text, db::message::attributed_body::text_or_attributed_body(messages, c_text, c_body));
        if (text) {
          // The trimmed view points into the text, which must outlive the word count. A message of
          // white space only is not tokenised.
          std::string_view trimmed = contacts::text::trim(*text);
          if (!trimmed.empty()) {
            tokenised += 1;
            count_words(trimmed, word_counts);
          }
        }
      }
    }
  }

  MessageScanResult result;
  auto words_start = std::chrono::steady_clock::now();
  // The clock around this call measures ranking alone; splitting and counting the words already
  // happened in the row loop.
  RankedWords ranked = rank_words(std::move(word_counts), tokenised, contacts_only ? 0 : top_words_limit);
  result.words_elapsed = std::chrono::steady_clock::now() - words_start;
  result.top_words = std::move(ranked.top_words);
  result.tokenised_messages = ranked.tokenised_messages;
  result.unique_words = ranked.unique_words;
  result.first_message_date = totals.first_message_date;
  result.sent_count = totals.sent_count;
  // The map is ordered by year, so the list comes out ascending.
  for (const auto& [year, count] : totals.messages_per_year) result.messages_per_year.push_back({year, count});
  result.top_contact = top_contact(chats);
  result.unique_contact_count = unique_contact_count(chats, received_handles, handles);
  return result;
}

}  // namespace engine::api::metrics::message_scan
