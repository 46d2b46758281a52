#include "db/message/onboarding.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "logging.h"

namespace engine::db::message::onboarding {
namespace {

constexpr std::string_view kTarget = "engine::db::message::onboarding";

// Phrases that make any message a candidate, whatever its length or rowid.
constexpr std::array<std::string_view, 22> kWarmPhrases = {
    "love",           "miss",         "proud",           "appreciate",   "grateful",      "thankful",
    "made my day",    "made me smile", "thinking of you", "you got this", "got your back", "home safe",
    "drive safe",     "be safe",      "safe flight",     "remember when", "hilarious",    "still laughing",
    "congrats",       "happy birthday", "good morning",   "good night",
};

// The sampled share: the first rowids, and three residues of 37 for texts of a moderate length.
constexpr int kSampledRowidBound = 500;
constexpr int kSampleModulus = 37;
constexpr int kMinSampledLength = 10;
constexpr int kMaxSampledLength = 220;
constexpr int kLaughReactionType = 2003;

// Replaces every "{}" of `pattern` with `alias`.
std::string with_alias(std::string_view pattern, std::string_view alias) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t hole = pattern.find("{}", pos);
    out.append(pattern.substr(pos, hole - pos));
    if (hole == std::string_view::npos) return out;
    out.append(alias);
    pos = hole + 2;
  }
}

// The guid of the message that a reaction row points at: the part after the first '/', if any.
std::string target_guid(const model::MessageColumnSupport& columns, std::string_view alias) {
  if (!columns.has_associated_message_guid) return "NULL";
  return with_alias(
      "CASE WHEN instr({}.associated_message_guid, '/') > 0 THEN substr({}.associated_message_guid, "
      "instr({}.associated_message_guid, '/') + 1) ELSE {}.associated_message_guid END",
      alias);
}

std::string reaction_test(const model::MessageColumnSupport& columns, std::string_view alias) {
  if (!columns.has_associated_message_guid) return "0 = 1";
  std::string tests;
  if (columns.has_associated_message_emoji) tests = with_alias("{}.associated_message_emoji IS NOT NULL", alias);
  if (columns.has_associated_message_type) {
    if (!tests.empty()) tests += " OR ";
    tests += with_alias("COALESCE({}.associated_message_type, 0) != 0", alias);
  }
  if (tests.empty()) return "0 = 1";
  return with_alias("{}.associated_message_guid IS NOT NULL AND (", alias) + tests + ")";
}

constexpr std::string_view kParticipantCount =
    "(SELECT COUNT(*) FROM chat_handle_join WHERE chat_handle_join.chat_id = chat.ROWID)";
constexpr std::string_view kDirectParticipant =
    "(SELECT direct_handle.id FROM chat_handle_join AS direct_join JOIN handle AS direct_handle ON "
    "direct_handle.ROWID = direct_join.handle_id WHERE direct_join.chat_id = chat.ROWID ORDER BY direct_handle.id "
    "LIMIT 1)";

// The haha count of the reactions of an alias: those of type 2003.
std::string haha_count(const model::MessageColumnSupport& columns, std::string_view alias) {
  if (!columns.has_associated_message_type) return "0";
  return with_alias("SUM(CASE WHEN COALESCE({}.associated_message_type, 0) = " + std::to_string(kLaughReactionType) +
                        " THEN 1 ELSE 0 END)",
                    alias);
}

// The savepoint that holds a reader's read transaction (savepoints of one name nest).
constexpr std::string_view kSavepoint = "onboarding_tunnel_pages";

// Each reader gets a table name of its own, so that readers on one connection never meet.
std::string next_reaction_table_name() {
  static std::atomic<std::uint64_t> counter{0};
  return "onboarding_reaction_targets_" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

bool has_reactions(const model::MessageColumnSupport& columns) { return reaction_test(columns, "message") != "0 = 1"; }

std::string fill_reaction_table_sql(const model::MessageColumnSupport& columns, std::string_view reaction_table) {
  // Counted with an upsert rather than GROUP BY: no sort of all reactions, each lands on its key.
  const std::string laugh = columns.has_associated_message_type
                                ? "CASE WHEN COALESCE(message.associated_message_type, 0) = " +
                                      std::to_string(kLaughReactionType) + " THEN 1 ELSE 0 END"
                                : std::string("0");
  return "INSERT INTO temp." + std::string(reaction_table) +
         " (target_guid, reaction_count, haha_reaction_count) SELECT " + target_guid(columns, "message") + ", 1, " +
         laugh + " FROM message WHERE " + reaction_test(columns, "message") +
         " ON CONFLICT (target_guid) DO UPDATE SET reaction_count = reaction_count + 1, "
         "haha_reaction_count = haha_reaction_count + excluded.haha_reaction_count";
}

std::string onboarding_tunnel_page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor, std::string_view reaction_table) {
  const auto& c = columns;
  // With reactions, the reacted test and the counts read the reader's reaction table; without, the
  // statement keeps its neutral forms ("0 = 1" and an empty count), which SQLite answers without a scan.
  const bool with_table = has_reactions(c);
  const std::string table = "temp." + std::string(reaction_table);
  std::string sql;
  sql.reserve(6000);
  sql += "WITH candidate_messages AS (\n  SELECT\n";
  sql += "    message.ROWID AS message_rowid,\n";
  sql += "    message.guid AS message_guid,\n";
  sql += "    chat.guid AS chat_guid,\n";
  sql += "    chat.display_name AS chat_display_name,\n";
  sql += "    CASE WHEN " + std::string(kParticipantCount) + " = 1 THEN 1 ELSE 0 END AS is_direct_conversation,\n";
  sql += "    " + std::string(kDirectParticipant) + " AS direct_participant_handle_id,\n";
  sql += "    handle.id AS sender_handle_id,\n";
  sql += "    message.text AS message_text,\n";
  sql += c.has_attributed_body
             ? "    CASE WHEN message.text IS NULL THEN message.attributedBody ELSE NULL END AS message_attributed_body,\n"
             : "    NULL AS message_attributed_body,\n";
  sql += "    COALESCE(message.date, 0) AS message_date,\n";
  sql += "    COALESCE(message.is_from_me, 0) AS message_is_from_me\n";
  sql += "  FROM message\n";
  sql += "  LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID\n";
  sql += "  LEFT JOIN chat ON chat.ROWID = chat_message_join.chat_id\n";
  sql += "  LEFT JOIN handle ON handle.ROWID = message.handle_id\n";
  sql += "  WHERE chat.guid IS NOT NULL\n";
  sql += c.has_item_type ? "    AND COALESCE(message.item_type, 0) = 0\n" : "    AND 1 = 1\n";
  sql += c.has_associated_message_guid ? "    AND message.associated_message_guid IS NULL\n" : "    AND 1 = 1\n";
  sql += c.has_is_system_message ? "    AND COALESCE(message.is_system_message, 0) = 0\n" : "    AND 1 = 1\n";
  sql += c.has_group_action_type ? "    AND COALESCE(message.group_action_type, 0) = 0\n" : "    AND 1 = 1\n";
  sql += c.has_attributed_body
             ? "    AND (COALESCE(LENGTH(TRIM(message.text)), 0) > 0 OR (message.text IS NULL AND "
               "message.attributedBody IS NOT NULL))\n"
             : "    AND COALESCE(LENGTH(TRIM(message.text)), 0) > 0\n";
  if (exclude_spam_conversations) sql += "    AND COALESCE(chat.is_filtered, 0) != 2\n";

  sql += "    AND (((message.ROWID <= " + std::to_string(kSampledRowidBound) + " OR (message.ROWID % " +
         std::to_string(kSampleModulus) + ") IN (0, 11, 23)) AND COALESCE(LENGTH(TRIM(message.text)), 0) BETWEEN " +
         std::to_string(kMinSampledLength) + " AND " + std::to_string(kMaxSampledLength) + ")";
  for (std::string_view phrase : kWarmPhrases) {
    // The phrases are constants without quotes or wildcards of their own.
    sql += "\n      OR COALESCE(message.text, '') LIKE '%";
    sql += phrase;
    sql += "%'";
  }
  sql += "\n      OR ";
  if (with_table)
    // The table's primary key answers the test by lookup, for the rows the page actually walks.
    sql += "message.guid IN (SELECT target_guid FROM " + table + ")";
  else if (c.has_associated_message_guid)  // without reaction columns its WHERE is "0 = 1": an empty list
    sql += "message.guid IN (SELECT " + target_guid(c, "reaction_message") +
           " FROM message AS reaction_message WHERE " + reaction_test(c, "reaction_message") + ")";
  else
    sql += "0 = 1";
  sql += ")\n";

  sql += "    AND NOT (LOWER(TRIM(COALESCE(handle.id, ''))) LIKE 'urn:%' OR (COALESCE(message.is_from_me, 0) != 0 AND " +
         std::string(kParticipantCount) + " = 1 AND LOWER(TRIM(COALESCE(" + std::string(kDirectParticipant) +
         ", ''))) LIKE 'urn:%'))\n";
  if (with_cursor) sql += "    AND message.ROWID < ?1\n";
  sql += "  ORDER BY message.ROWID DESC\n";
  sql += with_cursor ? "  LIMIT ?2\n)" : "  LIMIT ?1\n)";

  if (!with_table) {
    // Without reactions this aggregate is empty (its WHERE is "0 = 1"); it stays so that the statement
    // has the same shape, and so the same plan and row order, as it always had.
    sql += ", reaction_counts AS (\n  SELECT " + target_guid(c, "message") + " AS target_guid,\n";
    sql += "    COUNT(*) AS reaction_count,\n    " + haha_count(c, "message");
    sql += " AS haha_reaction_count\n  FROM message WHERE " + reaction_test(c, "message") + " AND (" +
           target_guid(c, "message") + ") IN (SELECT message_guid FROM candidate_messages)\n  GROUP BY target_guid\n)\n";
  } else {
    sql += "\n";
  }

  sql +=
      "SELECT candidate_messages.message_rowid, candidate_messages.message_guid, candidate_messages.chat_guid, "
      "candidate_messages.chat_display_name, candidate_messages.is_direct_conversation, "
      "candidate_messages.direct_participant_handle_id, candidate_messages.sender_handle_id, "
      "candidate_messages.message_text, candidate_messages.message_attributed_body, candidate_messages.message_date, "
      "candidate_messages.message_is_from_me, COALESCE(reaction_counts.reaction_count, 0) AS reaction_count, "
      "COALESCE(reaction_counts.haha_reaction_count, 0) AS haha_reaction_count\n"
      "FROM candidate_messages\n";
  // The reaction table has one row per target (its primary key), as the grouped aggregate had, so the
  // join neither adds nor drops candidate rows.
  sql += with_table ? "LEFT JOIN " + table + " AS reaction_counts" : std::string("LEFT JOIN reaction_counts");
  sql +=
      " ON reaction_counts.target_guid = candidate_messages.message_guid\n"
      "ORDER BY candidate_messages.message_rowid DESC";
  return sql;
}

Result<TunnelPageReader> TunnelPageReader::open(Connection& connection, bool exclude_spam_conversations) {
  auto columns = model::probe_message_columns(connection);
  if (!columns.ok()) return to_engine_error(std::move(columns).error());
  TunnelPageReader reader(connection, *columns, exclude_spam_conversations);
  if (!has_reactions(*columns)) return reader;

  // The table and every page must see one state of the database (Messages may write to it meanwhile):
  // the savepoint opens a read transaction that lasts until the reader closes.
  if (auto begun = connection.execute("SAVEPOINT " + std::string(kSavepoint)); !begun.ok())
    return to_engine_error(std::move(begun).error());
  reader.in_savepoint_ = true;

  // Every reaction target once, with its counts: one scan of the message table for all pages. The
  // target guids are text (associated_message_guid is a TEXT column), so the TEXT key stores them as
  // they are and compares them with message.guid exactly as the per-page subquery did.
  const std::string name = next_reaction_table_name();
  const std::string create = "CREATE TEMP TABLE " + name +
                             " (target_guid TEXT PRIMARY KEY NOT NULL, reaction_count INTEGER NOT NULL, "
                             "haha_reaction_count INTEGER NOT NULL) WITHOUT ROWID";
  if (auto created = connection.execute(create); !created.ok()) return to_engine_error(std::move(created).error());
  reader.reaction_table_ = name;
  if (auto filled = connection.execute(fill_reaction_table_sql(*columns, name)); !filled.ok())
    return to_engine_error(std::move(filled).error());
  return reader;
}

Result<std::vector<model::DbTunnelCandidate>> TunnelPageReader::page(std::optional<std::int64_t> before_rowid,
                                                                     std::size_t limit) {
  Connection& connection = *connection_;
  const auto bound_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  std::optional<logging::Span> span;
  if (before_rowid)
    span.emplace(logging::Level::Info, kTarget, "query_for_onboarding_tunnel_page",
                 std::initializer_list<logging::Field>{{"exclude_spam_conversations", exclude_spam_conversations_},
                                                       {"before_rowid", *before_rowid},
                                                       {"limit", bound_limit}});
  else
    span.emplace(logging::Level::Info, kTarget, "query_for_onboarding_tunnel_page",
                 std::initializer_list<logging::Field>{{"exclude_spam_conversations", exclude_spam_conversations_},
                                                       {"before_rowid", "none"},
                                                       {"limit", bound_limit}});

  auto statement = connection.prepare(page_sql(before_rowid.has_value()));
  if (!statement.ok()) return to_engine_error(std::move(statement).error());
  auto positions = model::DbTunnelCandidateColumns::resolve(*statement);
  if (!positions.ok()) return to_engine_error(std::move(positions).error());

  if (before_rowid) {
    if (auto bound = statement->bind_int64(1, *before_rowid); !bound.ok()) return to_engine_error(bound.error());
    if (auto bound = statement->bind_int64(2, bound_limit); !bound.ok()) return to_engine_error(bound.error());
  } else if (auto bound = statement->bind_int64(1, bound_limit); !bound.ok()) {
    return to_engine_error(bound.error());
  }

  std::vector<model::DbTunnelCandidate> rows;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped.ok()) return to_engine_error(std::move(stepped).error());
    if (!*stepped) break;
    auto row = model::DbTunnelCandidate::from_row(*statement, *positions);
    if (!row.ok()) return to_engine_error(std::move(row).error());
    if (*row) rows.push_back(std::move(**row));
  }
  return rows;
}

TunnelPageReader::TunnelPageReader(TunnelPageReader&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      columns_(other.columns_),
      exclude_spam_conversations_(other.exclude_spam_conversations_),
      in_savepoint_(std::exchange(other.in_savepoint_, false)),
      reaction_table_(std::exchange(other.reaction_table_, {})) {}

TunnelPageReader::~TunnelPageReader() { close(); }

void TunnelPageReader::close() {
  if (connection_ == nullptr) return;
  // Failures here leave at most a TEMP table or a read transaction behind, both gone with the
  // connection; there is nothing better to do with them in a destructor.
  if (!reaction_table_.empty()) (void)connection_->execute("DROP TABLE IF EXISTS temp." + reaction_table_);
  if (in_savepoint_) (void)connection_->execute("RELEASE " + std::string(kSavepoint));
  connection_ = nullptr;
}

Result<std::vector<model::DbTunnelCandidate>> query_for_onboarding_tunnel_page(Connection& connection,
                                                                              bool exclude_spam_conversations,
                                                                              std::optional<std::int64_t> before_rowid,
                                                                              std::size_t limit) {
  auto reader = TunnelPageReader::open(connection, exclude_spam_conversations);
  if (!reader.ok()) return std::move(reader).error();
  return reader->page(before_rowid, limit);
}

}  // namespace engine::db::message::onboarding
