#include "db/message/onboarding.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// Each reader registers its functions under names of its own, so that readers on one connection never meet.
ReactionFunctions next_reaction_functions() {
  static std::atomic<std::uint64_t> counter{0};
  const std::string n = std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return {"onboarding_reaction_target_" + n, "onboarding_reaction_count_" + n, "onboarding_reaction_laughs_" + n};
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ReactionCounts {
  std::int64_t count = 0;
  std::int64_t laughs = 0;
};

using CountMap = std::unordered_map<std::string, ReactionCounts, StringHash, std::equal_to<>>;

// The reactions of the message table by target guid. A target stored as a BLOB only ever matches a
// BLOB guid (SQL compares values of the two classes as different), so those have a map of their own;
// numbers become text, as they would in a TEXT column.
struct ReactionTargets {
  CountMap text;
  CountMap blob;

  CountMap& map_for(int type) { return type == SQLITE_BLOB ? blob : text; }

  void add(sqlite3_stmt* row, int column, bool laugh) {
    const int type = sqlite3_column_type(row, column);
    const void* bytes = type == SQLITE_BLOB ? sqlite3_column_blob(row, column)
                                            : static_cast<const void*>(sqlite3_column_text(row, column));
    const std::string_view key(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
    CountMap& map = map_for(type);
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(std::string(key), ReactionCounts{}).first;
    it->second.count += 1;
    it->second.laughs += laugh ? 1 : 0;
  }

  // The counts of the message whose guid is `value`; none for NULL, no counts when nothing points at it.
  const ReactionCounts* find(sqlite3_value* value, bool& is_null) const {
    static constexpr ReactionCounts kNone{};
    const int type = sqlite3_value_type(value);
    is_null = type == SQLITE_NULL;
    if (is_null) return &kNone;
    const void* bytes = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                            : static_cast<const void*>(sqlite3_value_text(value));
    const std::string_view key(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(value)));
    const CountMap& map = type == SQLITE_BLOB ? blob : text;
    const auto it = map.find(key);
    return it == map.end() ? &kNone : &it->second;
  }
};

// The SQL functions over a reader's targets. Their state is shared with the reader and released by
// SQLite when the function is removed (or the connection closes), whichever comes last.
void reaction_is_target(sqlite3_context* context, int, sqlite3_value** args) {
  const auto& targets = **static_cast<std::shared_ptr<const ReactionTargets>*>(sqlite3_user_data(context));
  bool is_null = false;
  const ReactionCounts* counts = targets.find(args[0], is_null);
  if (is_null) sqlite3_result_null(context);  // as "NULL IN (...)"
  else sqlite3_result_int(context, counts->count > 0 ? 1 : 0);
}

void reaction_count(sqlite3_context* context, int, sqlite3_value** args) {
  const auto& targets = **static_cast<std::shared_ptr<const ReactionTargets>*>(sqlite3_user_data(context));
  bool is_null = false;
  sqlite3_result_int64(context, targets.find(args[0], is_null)->count);
}

void reaction_laughs(sqlite3_context* context, int, sqlite3_value** args) {
  const auto& targets = **static_cast<std::shared_ptr<const ReactionTargets>*>(sqlite3_user_data(context));
  bool is_null = false;
  sqlite3_result_int64(context, targets.find(args[0], is_null)->laughs);
}

void release_targets(void* state) { delete static_cast<std::shared_ptr<const ReactionTargets>*>(state); }

int register_function(sqlite3* db, const std::string& name, void (*function)(sqlite3_context*, int, sqlite3_value**),
                      const std::shared_ptr<const ReactionTargets>& targets) {
  return sqlite3_create_function_v2(db, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                    new std::shared_ptr<const ReactionTargets>(targets), function, nullptr, nullptr,
                                    release_targets);
}

// Collects the distinct (is_from_me, destination) pairs while the pass walks the rows. Most rows repeat
// the previous row's destination, which costs one comparison.
class DestinationCollector {
 public:
  void add(sqlite3_stmt* row) {
    const int from_me_type = sqlite3_column_type(row, 0);
    if (from_me_type != SQLITE_NULL && from_me_type != SQLITE_INTEGER) out_.plain = false;
    const bool from_me = from_me_type == SQLITE_INTEGER && sqlite3_column_int64(row, 0) != 0;
    const int type = sqlite3_column_type(row, 1);
    if (type == SQLITE_NULL) return;
    if (type != SQLITE_TEXT) {
      out_.plain = false;
      return;
    }
    const std::string_view value(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(row, 1)));
    std::string& last = last_[from_me ? 1 : 0];
    if (has_last_[from_me ? 1 : 0] && value == last) return;
    last.assign(value);
    has_last_[from_me ? 1 : 0] = true;
    auto& seen = seen_[from_me ? 1 : 0];
    if (seen.contains(value)) return;
    seen.emplace(value);
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      out_.plain = false;
    out_.distinct.emplace_back(from_me, std::string(value));
  }

  DestinationCallerIds take() { return std::move(out_); }

 private:
  DestinationCallerIds out_;
  std::string last_[2];
  bool has_last_[2] = {false, false};
  std::unordered_set<std::string, StringHash, std::equal_to<>> seen_[2];
};

}  // namespace

bool has_reactions(const model::MessageColumnSupport& columns) { return reaction_test(columns, "message") != "0 = 1"; }

std::string message_pass_sql(const model::MessageColumnSupport& columns, bool with_destinations) {
  std::string sql = "SELECT message.is_from_me, ";
  sql += with_destinations && columns.has_destination_caller_id ? "message.destination_caller_id, " : "NULL, ";
  if (has_reactions(columns)) {
    sql += "CASE WHEN " + reaction_test(columns, "message") + " THEN " + target_guid(columns, "message") + " END, ";
    sql += columns.has_associated_message_type ? "CASE WHEN COALESCE(message.associated_message_type, 0) = " +
                                                     std::to_string(kLaughReactionType) + " THEN 1 ELSE 0 END"
                                               : std::string("0");
  } else {
    sql += "NULL, 0";
  }
  return sql + " FROM message";
}

std::string onboarding_tunnel_page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor, const ReactionFunctions& functions) {
  const auto& c = columns;
  // With reactions, the reacted test and the counts call the reader's functions; without, the statement
  // keeps its neutral forms ("0 = 1" and an empty count), which SQLite answers without a scan.
  const bool with_table = has_reactions(c);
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
    // A hash lookup, for the rows the page actually walks.
    sql += functions.is_target + "(message.guid)";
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
      "candidate_messages.message_is_from_me, ";
  if (with_table) {
    // One count per target guid, as the grouped aggregate gave; 0 when nothing points at the message.
    sql += functions.count + "(candidate_messages.message_guid) AS reaction_count, " + functions.laughs +
           "(candidate_messages.message_guid) AS haha_reaction_count\nFROM candidate_messages\n";
  } else {
    sql +=
        "COALESCE(reaction_counts.reaction_count, 0) AS reaction_count, "
        "COALESCE(reaction_counts.haha_reaction_count, 0) AS haha_reaction_count\n"
        "FROM candidate_messages\n"
        "LEFT JOIN reaction_counts ON reaction_counts.target_guid = candidate_messages.message_guid\n";
  }
  sql += "ORDER BY candidate_messages.message_rowid DESC";
  return sql;
}

Result<TunnelPageReader> TunnelPageReader::open(Connection& connection, bool exclude_spam_conversations,
                                                bool collect_destinations) {
  auto columns = model::probe_message_columns(connection);
  if (!columns.ok()) return to_engine_error(std::move(columns).error());
  TunnelPageReader reader(connection, *columns, exclude_spam_conversations);
  const bool reactions = has_reactions(*columns);
  const bool destinations = collect_destinations && columns->has_destination_caller_id;
  if (!reactions && !destinations) return reader;

  // The pass and every page must see one state of the database (Messages may write to it meanwhile):
  // the savepoint opens a read transaction that lasts until the reader closes.
  if (auto begun = connection.execute("SAVEPOINT " + std::string(kSavepoint)); !begun.ok())
    return to_engine_error(std::move(begun).error());
  reader.in_savepoint_ = true;

  // One pass over the message table for all pages: every reaction target once with its counts, and the
  // destination caller ids when asked for.
  auto targets = std::make_shared<ReactionTargets>();
  DestinationCollector collector;
  auto pass = connection.prepare(message_pass_sql(*columns, destinations));
  if (!pass.ok()) return to_engine_error(std::move(pass).error());
  sqlite3_stmt* row = pass->handle();
  for (;;) {
    auto stepped = pass->step();
    if (!stepped.ok()) return to_engine_error(std::move(stepped).error());
    if (!*stepped) break;
    if (destinations) collector.add(row);
    if (sqlite3_column_type(row, 2) != SQLITE_NULL) targets->add(row, 2, sqlite3_column_int(row, 3) != 0);
  }
  if (destinations) reader.destinations_ = collector.take();
  if (!reactions) return reader;

  reader.functions_ = next_reaction_functions();
  sqlite3* db = connection.handle();
  const std::shared_ptr<const ReactionTargets> shared = std::move(targets);
  reader.registered_ = true;  // from here on, close() removes whatever got registered
  for (const auto& [name, function] :
       {std::pair{&reader.functions_.is_target, &reaction_is_target}, std::pair{&reader.functions_.count, &reaction_count},
        std::pair{&reader.functions_.laughs, &reaction_laughs}}) {
    if (register_function(db, *name, function, shared) != SQLITE_OK) return to_engine_error(connection.last_error());
  }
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
      functions_(std::move(other.functions_)),
      registered_(std::exchange(other.registered_, false)),
      destinations_(std::move(other.destinations_)) {}

TunnelPageReader::~TunnelPageReader() { close(); }

void TunnelPageReader::close() {
  if (connection_ == nullptr) return;
  // Failures here leave at most a function or a read transaction behind, both gone with the connection
  // (a function keeps its own reference to the targets); there is nothing better to do in a destructor.
  if (registered_) {
    for (const std::string* name : {&functions_.is_target, &functions_.count, &functions_.laughs})
      (void)sqlite3_create_function_v2(connection_->handle(), name->c_str(), 1, SQLITE_UTF8, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
  }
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
