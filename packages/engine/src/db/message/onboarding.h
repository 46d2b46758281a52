// The onboarding deck's candidate query: one page of candidate messages from chat.db. Candidates are
// ordinary text messages of real conversations that are sampled (the first rowids and an even spread
// of moderate-length texts), hold a warm phrase, or received a reaction; each comes with its
// conversation, the other party's handle and its reaction counts. The SQL adapts to the optional
// columns the message table has.
//
// Which messages were reacted to, and how often, does not depend on the page: finding it takes a full
// scan of the message table. A `TunnelPageReader` does that scan once, into a TEMP table on the
// borrowed connection, and every page it reads looks the reactions up there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/message/model.h"
#include "db/sqlite.h"
#include "result.h"

namespace engine::db::message::onboarding {

// The statement text of a page query for a message table with the columns of `columns`.
// `reaction_table` names the TEMP table of reaction targets (target_guid TEXT PRIMARY KEY,
// reaction_count, haha_reaction_count), which must exist whenever the schema can hold reactions
// (`fill_reaction_table_sql` fills it); without reactions it is ignored.
std::string onboarding_tunnel_page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor, std::string_view reaction_table);

// Whether the message table of `columns` can hold reactions at all.
bool has_reactions(const model::MessageColumnSupport& columns);

// The statement that fills the (empty) reaction table: every reaction target once, with the number of
// reactions aimed at it and how many of them are laughs (type 2003). For schemas with reactions only.
std::string fill_reaction_table_sql(const model::MessageColumnSupport& columns, std::string_view reaction_table);

// Reads any number of candidate pages from one connection. While it lives the connection holds a read
// transaction (a savepoint, so it nests inside a caller's transaction), so that every page sees the same
// database as the reaction table; the destructor drops the table and ends the transaction. Works on a
// read-only connection (TEMP objects live in the connection's own temporary database). Move-only; the
// connection must outlive the reader.
class TunnelPageReader {
 public:
  // Probes the message table's columns and, when its schema can hold reactions, collects their targets
  // and counts. `exclude_spam_conversations` leaves out conversations marked as junk (pass it only when
  // the chat table has is_filtered).
  static Result<TunnelPageReader> open(Connection& connection, bool exclude_spam_conversations);

  // One page, newest first: at most `limit` candidate messages, only those with a ROWID below
  // `before_rowid` when given. SQLite failures come back as EngineError::Sqlite and nothing partial is
  // returned.
  Result<std::vector<model::DbTunnelCandidate>> page(std::optional<std::int64_t> before_rowid, std::size_t limit);

  // The statement text that `page` runs (parameters: see `page`).
  std::string page_sql(bool with_cursor) const {
    return onboarding_tunnel_page_sql(columns_, exclude_spam_conversations_, with_cursor, reaction_table_);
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
  std::string reaction_table_;  // empty when the schema has no reactions (or before it is created)
};

// One page read on its own (a reader used once): the same rows as `TunnelPageReader::page`. The
// connection is borrowed and left as it was found.
Result<std::vector<model::DbTunnelCandidate>> query_for_onboarding_tunnel_page(Connection& connection,
                                                                              bool exclude_spam_conversations,
                                                                              std::optional<std::int64_t> before_rowid,
                                                                              std::size_t limit);

}  // namespace engine::db::message::onboarding
