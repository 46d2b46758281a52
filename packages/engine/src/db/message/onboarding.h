// The onboarding deck's candidate query: one page of candidate messages from chat.db. Candidates are
// ordinary text messages of real conversations that are sampled (the first rowids and an even spread
// of moderate-length texts), hold a warm phrase, or received a reaction; each comes with its
// conversation, the other party's handle and its reaction counts. The SQL adapts to the optional
// columns the message table has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "db/message/model.h"
#include "db/sqlite.h"
#include "result.h"

namespace engine::db::message::onboarding {

// One page, newest first: at most `limit` candidate messages, only those with a ROWID below
// `before_rowid` when given. `exclude_spam_conversations` leaves out conversations marked as junk
// (pass it only when the chat table has is_filtered). The connection is borrowed; SQLite failures come
// back as EngineError::Sqlite and nothing partial is returned.
Result<std::vector<model::DbTunnelCandidate>> query_for_onboarding_tunnel_page(Connection& connection,
                                                                              bool exclude_spam_conversations,
                                                                              std::optional<std::int64_t> before_rowid,
                                                                              std::size_t limit);

// The statement text of a page query for a message table with the columns of `columns`.
std::string onboarding_tunnel_page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor);

}  // namespace engine::db::message::onboarding
