#include "db/message/onboarding.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <limits>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
static_assert(std::all_of(kWarmPhrases.begin(), kWarmPhrases.end(), [](std::string_view p) { return p.size() >= 2; }),
              "the phrase search starts from a phrase's first two bytes");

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
PageFunctions next_page_functions() {
  static std::atomic<std::uint64_t> counter{0};
  const std::string n = std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  return {"onboarding_warm_phrase_" + n,       "onboarding_chat_participants_" + n,
          "onboarding_chat_direct_handle_" + n, "onboarding_reaction_target_" + n,
          "onboarding_reaction_count_" + n,     "onboarding_reaction_laughs_" + n};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes of a TEXT or BLOB value as SQL functions see them (text in UTF-8), numbers as their text;
// none for NULL. In a UTF-8 database a text is taken as it is stored: asking SQLite for it as text
// would first copy it to add a terminating NUL.
std::optional<std::string_view> value_bytes(sqlite3_value* value, bool utf8_database) {
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) return std::nullopt;
  const void* data = (type == SQLITE_BLOB || (type == SQLITE_TEXT && utf8_database))
                         ? sqlite3_value_blob(value)
                         : static_cast<const void*>(sqlite3_value_text(value));
  const int size = sqlite3_value_bytes(value);
  return std::string_view(static_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0);
}

SqlResult<bool> is_utf8_database(Connection& connection) {
  auto probe = connection.prepare("PRAGMA encoding");
  if (!probe.ok()) return std::move(probe).error();
  auto stepped = probe->step();
  if (!stepped.ok()) return std::move(stepped).error();
  if (!*stepped) return false;
  auto name = probe->get_text(0);
  if (!name.ok()) return std::move(name).error();
  return *name == "UTF-8";
}

// How LIKE behaves on the connection: whether it folds ASCII case (PRAGMA case_sensitive_like turns
// that off) and whether it can match a BLOB at all (some SQLite builds say no).
struct LikeRules {
  bool folds_case = true;
  bool matches_blobs = true;
  bool utf8_database = true;
};

SqlResult<LikeRules> like_rules(Connection& connection) {
  auto probe = connection.prepare("SELECT 'A' LIKE 'a', CAST('a' AS BLOB) LIKE 'a'");
  if (!probe.ok()) return std::move(probe).error();
  auto stepped = probe->step();
  if (!stepped.ok()) return std::move(stepped).error();
  return LikeRules{sqlite3_column_int(probe->handle(), 0) != 0, sqlite3_column_int(probe->handle(), 1) != 0};
}

// "COALESCE(message.text, '') LIKE '%phrase%'" for every warm phrase at once: 1 when one matches.
void warm_phrase(sqlite3_context* context, int, sqlite3_value** args) {
  const auto& rules = *static_cast<const LikeRules*>(sqlite3_user_data(context));
  if (!rules.matches_blobs && sqlite3_value_type(args[0]) == SQLITE_BLOB) {
    sqlite3_result_int(context, 0);
    return;
  }
  // LIKE reads numbers and blobs as text, up to a NUL as has_warm_phrase does; NULL matches nothing.
  const std::optional<std::string_view> text = value_bytes(args[0], rules.utf8_database);
  sqlite3_result_int(context, text && has_warm_phrase(*text, rules.folds_case) ? 1 : 0);
}

void release_like_rules(void* rules) { delete static_cast<LikeRules*>(rules); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A value of a guid column as SQL compares it: its storage class (TEXT or BLOB; values of the two
// classes are never equal) and its bytes. Numbers read as text, as a TEXT column would store them.
struct GuidKey {
  bool is_blob = false;
  std::string_view bytes;

  static std::optional<GuidKey> of(sqlite3_value* value, bool utf8_database) {
    const bool blob = sqlite3_value_type(value) == SQLITE_BLOB;
    const std::optional<std::string_view> bytes = value_bytes(value, utf8_database);
    if (!bytes) return std::nullopt;
    return GuidKey{blob, *bytes};
  }
};

// The reactions of the message table by target guid: an open-addressing table of 16-byte slots whose
// keys live in fixed-size blocks (nothing is copied as the table grows), with one byte of each key's
// hash kept apart, so that looking up a message nothing points at (most lookups) mostly reads that
// small array. Counts saturate at the 32-bit limit that the candidate rows clamp them to anyway.
class ReactionTargets {
 public:
  explicit ReactionTargets(bool utf8_database) : utf8_database(utf8_database) {}

  const bool utf8_database;

  struct Counts {
    std::uint32_t count = 0;
    std::uint32_t laughs = 0;
  };

  void add(GuidKey key, bool laugh) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    const std::uint64_t hash = hash_of(key);
    const std::size_t i = probe(key, hash);
    Slot& slot = slots_[i];
    if (tags_[i] == kEmpty) {
      if (key.bytes.size() > kMaxKeySize) throw std::length_error("reaction target guid too long");
      tags_[i] = tag_of(hash);
      slot = Slot{store(key.bytes), static_cast<std::uint32_t>(key.bytes.size() << 1) | (key.is_blob ? 1u : 0u), 0, 0};
      ++used_;
    }
    if (slot.count < kMax) ++slot.count;
    if (laugh && slot.laughs < kMax) ++slot.laughs;
  }

  Counts find(GuidKey key) const {
    if (used_ == 0) return {};
    const std::size_t i = probe(key, hash_of(key));
    return tags_[i] == kEmpty ? Counts{} : Counts{slots_[i].count, slots_[i].laughs};
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kBlockBits = 16;  // 64 KiB blocks, addressed by (block << 16 | offset)
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
  static constexpr std::size_t kMaxKeySize = std::numeric_limits<std::uint32_t>::max() >> 1;
  struct Slot {
    std::uint32_t key = 0;       // where the key's bytes are stored
    std::uint32_t size_and_blob = 0;  // the key's size << 1 | whether it is a BLOB
    std::uint32_t count = 0;
    std::uint32_t laughs = 0;
  };
  static_assert(sizeof(Slot) == 16);

  static std::uint64_t hash_of(std::string_view bytes, bool is_blob) {
    return StringHash{}(bytes) ^ (is_blob ? 0x9E3779B97F4A7C15ULL : 0);
  }
  static std::uint64_t hash_of(GuidKey key) { return hash_of(key.bytes, key.is_blob); }
  static std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 56) | 1u; }

  std::string_view key_of(const Slot& slot) const {
    const char* block = blocks_[slot.key >> kBlockBits].get();
    return {block + (slot.key & (kBlockSize - 1)), slot.size_and_blob >> 1};
  }

  // The index of the slot holding `key`, or of the empty slot where it would go (never full).
  std::size_t probe(GuidKey key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint8_t tag = tag_of(hash);
    const std::uint32_t size_and_blob = static_cast<std::uint32_t>(key.bytes.size() << 1) | (key.is_blob ? 1u : 0u);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (tags_[i] == kEmpty) return i;
      if (tags_[i] != tag || slots_[i].size_and_blob != size_and_blob) continue;
      if (key_of(slots_[i]) == key.bytes) return i;
    }
  }

  void grow() {
    std::vector<Slot> old_slots(slots_.empty() ? 1024 : slots_.size() * 2);
    std::vector<std::uint8_t> old_tags(old_slots.size(), kEmpty);
    old_slots.swap(slots_);
    old_tags.swap(tags_);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < old_slots.size(); ++k) {
      if (old_tags[k] == kEmpty) continue;
      std::size_t i = hash_of(key_of(old_slots[k]), (old_slots[k].size_and_blob & 1u) != 0) & mask;
      while (tags_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = old_slots[k];
      tags_[i] = old_tags[k];
    }
  }

  // A lasting copy of `bytes`, by where it is stored. A key longer than a block gets one of its own.
  std::uint32_t store(std::string_view bytes) {
    if (blocks_.empty() || block_used_ + bytes.size() >= block_size_) {  // offsets stay below the block size
      if (blocks_.size() >= (std::size_t{1} << (32 - kBlockBits))) throw std::length_error("too many reaction targets");
      block_size_ = std::max(kBlockSize, bytes.size());
      blocks_.push_back(std::make_unique<char[]>(block_size_));
      block_used_ = 0;
    }
    const std::uint32_t at = static_cast<std::uint32_t>(((blocks_.size() - 1) << kBlockBits) | block_used_);
    std::copy(bytes.begin(), bytes.end(), blocks_.back().get() + block_used_);
    block_used_ += bytes.size();
    if (block_size_ > kBlockSize) block_used_ = block_size_;  // nothing shares an oversized block
    return at;
  }

  std::vector<Slot> slots_;
  std::vector<std::uint8_t> tags_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_size_ = 0;
  std::size_t block_used_ = 0;
  std::size_t used_ = 0;
};

// The SQL functions over a reader's targets. Their state is shared with the reader and released by
// SQLite when the function is removed (or the connection closes), whichever comes last.
const ReactionTargets& targets_of(sqlite3_context* context) {
  return **static_cast<std::shared_ptr<const ReactionTargets>*>(sqlite3_user_data(context));
}

void reaction_is_target(sqlite3_context* context, int, sqlite3_value** args) {
  const ReactionTargets& targets = targets_of(context);
  const std::optional<GuidKey> key = GuidKey::of(args[0], targets.utf8_database);
  if (!key) sqlite3_result_null(context);  // as "NULL IN (...)"
  else sqlite3_result_int(context, targets.find(*key).count > 0 ? 1 : 0);
}

void reaction_count(sqlite3_context* context, int, sqlite3_value** args) {
  const ReactionTargets& targets = targets_of(context);
  const std::optional<GuidKey> key = GuidKey::of(args[0], targets.utf8_database);
  sqlite3_result_int64(context, key ? targets.find(*key).count : 0);
}

void reaction_laughs(sqlite3_context* context, int, sqlite3_value** args) {
  const ReactionTargets& targets = targets_of(context);
  const std::optional<GuidKey> key = GuidKey::of(args[0], targets.utf8_database);
  sqlite3_result_int64(context, key ? targets.find(*key).laughs : 0);
}

void release_targets(void* state) { delete static_cast<std::shared_ptr<const ReactionTargets>*>(state); }

int register_function(sqlite3* db, const std::string& name, void (*function)(sqlite3_context*, int, sqlite3_value**),
                      const std::shared_ptr<const ReactionTargets>& targets) {
  return sqlite3_create_function_v2(db, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                    new std::shared_ptr<const ReactionTargets>(targets), function, nullptr, nullptr,
                                    release_targets);
}

int remove_function(sqlite3* db, const std::string& name, int arguments) {
  return sqlite3_create_function_v2(db, name.c_str(), arguments, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
}

// One SQL value kept as it was read (storage class and content), to be handed back unchanged.
struct StoredValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;

  static StoredValue of(sqlite3_stmt* row, int column) {
    StoredValue v;
    v.type = sqlite3_column_type(row, column);
    if (v.type == SQLITE_INTEGER) v.integer = sqlite3_column_int64(row, column);
    if (v.type == SQLITE_FLOAT) v.real = sqlite3_column_double(row, column);
    if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
      const void* data = v.type == SQLITE_BLOB ? sqlite3_column_blob(row, column)
                                               : static_cast<const void*>(sqlite3_column_text(row, column));
      const int size = sqlite3_column_bytes(row, column);
      if (data != nullptr) v.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    return v;
  }

  void result(sqlite3_context* context) const {
    switch (type) {
      case SQLITE_INTEGER: sqlite3_result_int64(context, integer); break;
      case SQLITE_FLOAT: sqlite3_result_double(context, real); break;
      case SQLITE_TEXT:
        sqlite3_result_text64(context, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case SQLITE_BLOB: sqlite3_result_blob64(context, bytes.data(), bytes.size(), SQLITE_TRANSIENT); break;
      default: sqlite3_result_null(context);
    }
  }
};

// Per chat ROWID, the participant count and the first participant's handle, as the two correlated
// subqueries give them.
struct ChatFacts {
  struct Facts {
    std::int64_t participants = 0;
    StoredValue direct_handle;
  };
  std::unordered_map<std::int64_t, Facts> by_chat;
};

const ChatFacts::Facts* chat_facts_of(sqlite3_context* context, sqlite3_value* chat) {
  if (sqlite3_value_type(chat) != SQLITE_INTEGER) return nullptr;
  const auto& facts = **static_cast<std::shared_ptr<const ChatFacts>*>(sqlite3_user_data(context));
  const auto it = facts.by_chat.find(sqlite3_value_int64(chat));
  return it == facts.by_chat.end() ? nullptr : &it->second;
}

// A chat that is not in the table (no chat row, so no page reaches it) has no participants.
void chat_participants(sqlite3_context* context, int, sqlite3_value** args) {
  const ChatFacts::Facts* facts = chat_facts_of(context, args[0]);
  sqlite3_result_int64(context, facts ? facts->participants : 0);
}

void chat_direct_handle(sqlite3_context* context, int, sqlite3_value** args) {
  const ChatFacts::Facts* facts = chat_facts_of(context, args[0]);
  if (facts) facts->direct_handle.result(context);
  else sqlite3_result_null(context);
}

void release_chat_facts(void* state) { delete static_cast<std::shared_ptr<const ChatFacts>*>(state); }

// Collects the distinct (is_from_me, destination) pairs while the pass walks the rows. Most rows repeat
// the previous row's destination, which costs one comparison.
class DestinationCollector {
 public:
  explicit DestinationCollector(bool utf8_database) : utf8_database_(utf8_database) {}

  void add(sqlite3_value* is_from_me, sqlite3_value* destination) {
    const int from_me_type = sqlite3_value_type(is_from_me);
    if (from_me_type != SQLITE_NULL && from_me_type != SQLITE_INTEGER) out_.plain = false;
    const int which = from_me_type == SQLITE_INTEGER && sqlite3_value_int64(is_from_me) != 0 ? 1 : 0;
    const int type = sqlite3_value_type(destination);
    if (type == SQLITE_NULL) return;
    if (type != SQLITE_TEXT) {
      out_.plain = false;
      return;
    }
    const std::string_view value = *value_bytes(destination, utf8_database_);
    if (has_last_[which] && value == last_[which]) return;
    last_[which].assign(value);
    has_last_[which] = true;
    if (!seen_[which].emplace(value).second) return;
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      out_.plain = false;
    out_.distinct.emplace_back(which == 1, std::string(value));
  }

  DestinationCallerIds take() { return std::move(out_); }

 private:
  bool utf8_database_;
  DestinationCallerIds out_;
  std::string last_[2];
  bool has_last_[2] = {false, false};
  std::unordered_set<std::string, StringHash, std::equal_to<>> seen_[2];
};

// What the pass gathers. The pass hands every row to an aggregate function, which costs less than
// stepping a million result rows out of SQLite.
struct PassState {
  explicit PassState(bool utf8_database)
      : destinations(utf8_database), targets(std::make_shared<ReactionTargets>(utf8_database)) {}

  bool with_destinations = false;
  DestinationCollector destinations;
  std::shared_ptr<ReactionTargets> targets;
};

void pass_step(sqlite3_context* context, int, sqlite3_value** args) {
  auto& state = *static_cast<PassState*>(sqlite3_user_data(context));
  try {
    if (state.with_destinations) state.destinations.add(args[0], args[1]);
    if (const std::optional<GuidKey> target = GuidKey::of(args[2], state.targets->utf8_database))
      state.targets->add(*target, sqlite3_value_int(args[3]) != 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception&) {  // nothing may unwind through SQLite
    sqlite3_result_error(context, "onboarding message pass failed", -1);
  }
}

void pass_final(sqlite3_context* context) { sqlite3_result_null(context); }

}  // namespace

bool has_warm_phrase(std::string_view text, bool fold_case) {
  text = text.substr(0, text.find('\0'));
  // Short texts are folded on the stack; the phrases are lower-case ASCII without wildcards.
  char small[256];
  std::string large;
  char* folded = small;
  if (text.size() > sizeof small) {
    large.resize(text.size());
    folded = large.data();
  }
  if (fold_case) std::transform(text.begin(), text.end(), folded, ascii_lower);
  else std::copy(text.begin(), text.end(), folded);
  const std::string_view haystack(folded, text.size());
  // The adjacent byte pairs of the text, hashed into 1024 bits: a phrase is only searched for when its
  // first pair may be there.
  std::array<std::uint64_t, 16> pairs{};
  const auto slot = [](char a, char b) {
    return ((static_cast<unsigned char>(a) * 31u) ^ static_cast<unsigned char>(b)) & 1023u;
  };
  for (std::size_t i = 1; i < haystack.size(); ++i) {
    const unsigned s = slot(haystack[i - 1], haystack[i]);
    pairs[s / 64] |= std::uint64_t{1} << (s % 64);
  }
  return std::any_of(kWarmPhrases.begin(), kWarmPhrases.end(), [&](std::string_view phrase) {
    const unsigned s = slot(phrase[0], phrase[1]);
    return ((pairs[s / 64] >> (s % 64)) & 1u) != 0 && haystack.find(phrase) != std::string_view::npos;
  });
}

bool has_reactions(const model::MessageColumnSupport& columns) { return reaction_test(columns, "message") != "0 = 1"; }

std::string message_pass_sql(const model::MessageColumnSupport& columns, bool with_destinations,
                             std::string_view aggregate) {
  std::string sql = "SELECT " + std::string(aggregate) + "(message.is_from_me, ";
  sql += with_destinations && columns.has_destination_caller_id ? "message.destination_caller_id, " : "NULL, ";
  if (has_reactions(columns)) {
    // The laugh test only where the row is a reaction (the flag is ignored elsewhere).
    const std::string test = reaction_test(columns, "message");
    sql += "CASE WHEN " + test + " THEN " + target_guid(columns, "message") + " END, ";
    sql += columns.has_associated_message_type
               ? "CASE WHEN " + test + " THEN (CASE WHEN COALESCE(message.associated_message_type, 0) = " +
                     std::to_string(kLaughReactionType) + " THEN 1 ELSE 0 END) ELSE 0 END"
               : std::string("0");
  } else {
    sql += "NULL, 0";
  }
  return sql + ") FROM message";
}

std::string onboarding_tunnel_page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor, const PageFunctions& functions) {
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
  // The participant subqueries, answered from the reader's table of chats.
  const std::string participant_count = functions.participants + "(chat.ROWID)";
  const std::string direct_participant = functions.direct_handle + "(chat.ROWID)";
  sql += "    CASE WHEN " + participant_count + " = 1 THEN 1 ELSE 0 END AS is_direct_conversation,\n";
  sql += "    " + direct_participant + " AS direct_participant_handle_id,\n";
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
  // One call for the 22 phrase tests "OR COALESCE(message.text, '') LIKE '%phrase%'".
  sql += "\n      OR " + functions.warm_phrase + "(message.text)";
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
         participant_count + " = 1 AND LOWER(TRIM(COALESCE(" + direct_participant + ", ''))) LIKE 'urn:%'))\n";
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
  sqlite3* db = connection.handle();
  reader.functions_ = next_page_functions();
  reader.registered_ = true;  // from here on, close() removes whatever got registered
  auto utf8 = is_utf8_database(connection);
  if (!utf8.ok()) return to_engine_error(std::move(utf8).error());
  auto like = like_rules(connection);
  if (!like.ok()) return to_engine_error(std::move(like).error());
  like->utf8_database = *utf8;
  if (sqlite3_create_function_v2(db, reader.functions_.warm_phrase.c_str(), 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, new LikeRules(*like),
                                 warm_phrase, nullptr, nullptr, release_like_rules) != SQLITE_OK)
    return to_engine_error(connection.last_error());

  // The tables read here and every page must see one state of the database (Messages may write to it
  // meanwhile): the savepoint opens a read transaction that lasts until the reader closes.
  if (auto begun = connection.execute("SAVEPOINT " + std::string(kSavepoint)); !begun.ok())
    return to_engine_error(std::move(begun).error());
  reader.in_savepoint_ = true;

  // Every chat's participant count and first participant, once instead of per candidate row.
  auto facts = std::make_shared<ChatFacts>();
  {
    auto chats = connection.prepare("SELECT chat.ROWID, " + std::string(kParticipantCount) + ", " +
                                    std::string(kDirectParticipant) + " FROM chat");
    if (!chats.ok()) return to_engine_error(std::move(chats).error());
    for (;;) {
      auto stepped = chats->step();
      if (!stepped.ok()) return to_engine_error(std::move(stepped).error());
      if (!*stepped) break;
      sqlite3_stmt* row = chats->handle();
      facts->by_chat[sqlite3_column_int64(row, 0)] = {sqlite3_column_int64(row, 1), StoredValue::of(row, 2)};
    }
  }
  for (const auto& [name, function] : {std::pair{&reader.functions_.participants, &chat_participants},
                                       std::pair{&reader.functions_.direct_handle, &chat_direct_handle}}) {
    if (sqlite3_create_function_v2(db, name->c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                   new std::shared_ptr<const ChatFacts>(facts), function, nullptr, nullptr,
                                   release_chat_facts) != SQLITE_OK)
      return to_engine_error(connection.last_error());
  }
  if (!reactions && !destinations) return reader;

  // One pass over the message table for all pages: every reaction target once with its counts, and the
  // destination caller ids when asked for.
  PassState state(*utf8);
  state.with_destinations = destinations;
  const std::string aggregate = reader.functions_.is_target + "_pass";
  if (sqlite3_create_function_v2(db, aggregate.c_str(), 4, SQLITE_UTF8 | SQLITE_DIRECTONLY, &state, nullptr,
                                 pass_step, pass_final, nullptr) != SQLITE_OK)
    return to_engine_error(connection.last_error());
  auto passed = [&]() -> SqlResult<void> {
    auto pass = connection.prepare(message_pass_sql(*columns, destinations, aggregate));
    if (!pass.ok()) return std::move(pass).error();
    for (;;) {
      auto stepped = pass->step();
      if (!stepped.ok()) return std::move(stepped).error();
      if (!*stepped) return {};
    }
  }();
  (void)remove_function(db, aggregate, 4);  // the statement is finalized by now
  if (!passed.ok()) return to_engine_error(std::move(passed).error());
  if (destinations) reader.destinations_ = state.destinations.take();
  if (!reactions) return reader;

  const std::shared_ptr<const ReactionTargets> shared = std::move(state.targets);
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

  // The two statements (without and with a cursor) are prepared once per reader and reused.
  const int which = before_rowid ? 1 : 0;
  if (statements_[which].handle() == nullptr) {
    auto prepared = connection.prepare(page_sql(before_rowid.has_value()));
    if (!prepared.ok()) return to_engine_error(std::move(prepared).error());
    auto resolved = model::DbTunnelCandidateColumns::resolve(*prepared);
    if (!resolved.ok()) return to_engine_error(std::move(resolved).error());
    statements_[which] = std::move(prepared).value();
    positions_[which] = *resolved;
  }
  Statement* statement = &statements_[which];
  const model::DbTunnelCandidateColumns* positions = &positions_[which];
  statement->reset();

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
      destinations_(std::move(other.destinations_)),
      statements_{std::move(other.statements_[0]), std::move(other.statements_[1])},
      positions_{other.positions_[0], other.positions_[1]} {}

TunnelPageReader::~TunnelPageReader() { close(); }

void TunnelPageReader::close() {
  if (connection_ == nullptr) return;
  // Failures here leave at most a function or a read transaction behind, both gone with the connection
  // (a function keeps its own reference to the targets); there is nothing better to do in a destructor.
  for (Statement& statement : statements_) statement = Statement();  // finalized before their functions go
  if (registered_) {
    for (const std::string* name : {&functions_.warm_phrase, &functions_.participants, &functions_.direct_handle,
                                    &functions_.is_target, &functions_.count, &functions_.laughs})
      (void)remove_function(connection_->handle(), *name, 1);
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
