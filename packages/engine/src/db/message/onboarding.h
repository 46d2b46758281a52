// The onboarding deck's candidate query: one page of candidate messages from chat.db. Candidates are
// ordinary text messages of real conversations that are sampled (the first rowids and an even spread
// of moderate-length texts), hold a warm phrase, or received a reaction; each comes with its
// conversation, the other party's handle and its reaction counts. The SQL adapts to the optional
// columns the message table has.
//
// Which messages were reacted to, and how often, does not depend on the page: finding it takes a full
// pass over the message table. A `TunnelPageReader` makes that pass once, into a hash table of its own,
// and every page it reads looks the reactions up there through SQL functions that the reader registers
// on the borrowed connection while it lives (with functions for the phrase tests and for each chat's
// participants, which would otherwise cost a LIKE per phrase and two subqueries per row). The same pass
// can also collect the distinct destination caller ids (the user's own handles), so that the harvest
// reads the table only once. Every page returns the rows the plain statement of LIKE tests and
// subqueries would return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/message/model.h"
#include "db/sqlite.h"
#include "result.h"

namespace engine::db::message::onboarding {

// The SQL functions a page statement calls (`TunnelPageReader` registers them). `warm_phrase` takes
// the message text and answers whether it holds one of the warm phrases, exactly as the phrase LIKE
// tests would. `participants` and `direct_handle` take a chat ROWID and give what the participant
// count and first-participant subqueries give for it, computed once per reader for every chat. The
// reaction functions take the message guid: whether any reaction points at the message, how many do,
// and how many of them are laughs (type 2003).
struct PageFunctions {
  std::string warm_phrase;
  std::string participants;
  std::string direct_handle;
  std::string is_target;
  std::string count;
  std::string laughs;
};

// The statement text of a page query for a message table with the columns of `columns`. When the
// schema can hold reactions, the statement calls the reaction functions; without reactions it keeps
// the neutral forms and does not call them.
std::string onboarding_tunnel_page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor, const PageFunctions& functions);

// Whether `text` holds one of the warm phrases in the sense of "text LIKE '%phrase%'": ASCII letters
// match either case (unless `fold_case` is false, as under PRAGMA case_sensitive_like), every other
// character only itself, and the text ends at its first NUL byte.
bool has_warm_phrase(std::string_view text, bool fold_case = true);

// Whether the message table of `columns` can hold reactions at all.
bool has_reactions(const model::MessageColumnSupport& columns);

// The statement of the reader's one pass over the message table: it hands every row to the aggregate
// function `aggregate`, with four arguments: is_from_me, destination_caller_id (NULL when not wanted or
// missing), the guid of the message a reaction points at (NULL for rows that are no reaction) and 1
// when the reaction is a laugh, else 0.
std::string message_pass_sql(const model::MessageColumnSupport& columns, bool with_destinations,
                             std::string_view aggregate);

// The distinct (is_from_me, destination_caller_id) pairs of the message table, in first-seen order.
// `plain` tells that every value the pass met was of the ordinary kind (is_from_me NULL or an integer,
// destination_caller_id NULL or ASCII text); otherwise a reader of the strict rules must look again,
// since such a value may be an error there.
struct DestinationCallerIds {
  std::vector<std::pair<bool, std::string>> distinct;  // (is_from_me != 0, destination); NULL ones left out
  bool plain = true;
};

// Reads any number of candidate pages from one connection. While it lives the connection holds a read
// transaction (a savepoint, so it nests inside a caller's transaction), so that every page sees the same
// database as the pass that counted the reactions and the table of chats, and the page functions stay
// registered under names of this reader's own; the destructor finalizes its statements, removes the
// functions and ends the transaction. Works on a read-only connection. Move-only; the connection must
// outlive the reader.
class TunnelPageReader {
 public:
  // Probes the message table's columns and, when its schema can hold reactions, collects their targets
  // and counts. `exclude_spam_conversations` leaves out conversations marked as junk (pass it only when
  // the chat table has is_filtered). With `collect_destinations` the same pass also collects the
  // destination caller ids (see `destinations`).
  static Result<TunnelPageReader> open(Connection& connection, bool exclude_spam_conversations,
                                       bool collect_destinations = false);

  // The destination caller ids that `open` collected: none when it was not asked to, or when the message
  // table has no destination_caller_id column.
  const std::optional<DestinationCallerIds>& destinations() const { return destinations_; }

  // One page, newest first: at most `limit` candidate messages, only those with a ROWID below
  // `before_rowid` when given. SQLite failures come back as EngineError::Sqlite and nothing partial is
  // returned.
  Result<std::vector<model::DbTunnelCandidate>> page(std::optional<std::int64_t> before_rowid, std::size_t limit);

  // The statement text that `page` runs (parameters: see `page`).
  std::string page_sql(bool with_cursor) const {
    return onboarding_tunnel_page_sql(columns_, exclude_spam_conversations_, with_cursor, functions_);
  }

  TunnelPageReader(TunnelPageReader&& other) noexcept;
  TunnelPageReader& operator=(TunnelPageReader&&) = delete;
  TunnelPageReader(const TunnelPageReader&) = delete;
  TunnelPageReader& operator=(const TunnelPageReader&) = delete;
  ~TunnelPageReader();

 private:
  TunnelPageReader(Connection& connection, model::MessageColumnSupport columns, bool exclude_spam_conversations)
      : connection_(&connection), columns_(columns), exclude_spam_conversations_(exclude_spam_conversations) {}
  void close();

  Connection* connection_;  // null once moved from
  model::MessageColumnSupport columns_;
  bool exclude_spam_conversations_;
  bool in_savepoint_ = false;
  PageFunctions functions_;  // registered on the connection while `registered_`
  bool registered_ = false;
  std::optional<DestinationCallerIds> destinations_;
  Statement statements_[2];  // the page statements without and with a cursor, once prepared
  model::DbTunnelCandidateColumns positions_[2];
};

// One page read on its own (a reader used once): the same rows as `TunnelPageReader::page`. The
// connection is borrowed and left as it was found.
Result<std::vector<model::DbTunnelCandidate>> query_for_onboarding_tunnel_page(Connection& connection,
                                                                              bool exclude_spam_conversations,
                                                                              std::optional<std::int64_t> before_rowid,
                                                                              std::size_t limit);

}  // namespace engine::db::message::onboarding
