// The user's own handles for the deck harvest, taken from the destination caller ids that the page
// reader's one pass over the message table collected, so that the harvest reads the table only once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/message/onboarding.h"
#include "db/sqlite.h"
#include "result.h"

namespace engine::api::onboarding {

// The same list as `db::upload::loading::load_self_handles` gives on `connection`: absent when the pass
// found no destination_caller_id column (`destinations` none), else the received destinations when
// there are any, otherwise the sent ones, with the shared handle normalisation. When the pass met a
// value of an unusual kind it leaves the answer (or the error) to `load_self_handles` itself.
Result<std::optional<std::vector<std::string>>> self_handles(
    db::Connection& connection, const std::optional<db::message::onboarding::DestinationCallerIds>& destinations);

}  // namespace engine::api::onboarding
