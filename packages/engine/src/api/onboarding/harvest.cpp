/*
 * Turns a Messages database into a deck in one straight run: check the path, open read-only, load
 * contacts, open the page reader, work out the user's own name words, read the pages, flatten them
 * into candidates, filter, curate. The helpers return errors as results, and the entry function
 * turns each one into the same warning and an empty deck. The reader must be alive for both the
 * name words and the pages, and it is released before curation. Rows are moved, not copied, from
 * the pages into the candidates, so the pages are spent afterwards.
 */
#include "api/onboarding/harvest.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "api/onboarding/birthday.h"
#include "api/onboarding/contact_map_cache.h"
#include "api/onboarding/self_handles.h"
#include "api/onboarding_tunnel_curation/selection.h"
#include "api/onboarding_tunnel_curation/text.h"
#include "api/onboarding_tunnel_curation/unicode_text.h"
#include "db/message/onboarding.h"
#include "db/util.h"
#include "error.h"
#include "logging.h"

namespace engine::api::onboarding {
namespace {

namespace curation = onboarding_tunnel_curation;
namespace unicode = onboarding_tunnel_curation::unicode;

constexpr std::string_view kHarvestLogTarget = "engine::api::onboarding";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whether the file system has an entry at `path` whose metadata can be read (links followed).
bool entry_exists(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

void log_failed() {
  logging::warn(kHarvestLogTarget, "onboarding_tunnel_deck_harvest_failed", {{"error_type", kEngineErrorType}});
}

using Pages = std::vector<std::vector<db::message::model::DbTunnelCandidate>>;

// The lower-cased words of the user's own given or display names.
Result<OwnNameWords> own_name_words(db::Connection& connection, const db::message::onboarding::TunnelPageReader& reader,
                                    const contacts::ContactMap& contacts) {
  // Handles come from what the reader already collected. An absent list is not an error: it gives
  // an empty word set and the harvest goes on.
  auto handles = self_handles(connection, reader.destinations());
  if (!handles.ok()) return std::move(handles).error();
  OwnNameWords words;
  if (!handles->has_value()) return words;
  for (const std::string& handle : **handles) {
    // The given name wins and the display name is only the fallback; a handle with neither adds no
    // words. A given name "Sam" adds just "sam", so a surname enters the set only by way of a
    // display name.
    std::optional<std::string_view> name = contacts.resolve_given_name(handle);
    if (!name) name = contacts.resolve(handle);
    if (!name) continue;
    for (std::string_view word : unicode::words(*name)) words.insert(unicode::to_lower(word));
  }
  return words;
}

// The newest page, then one page below each probe cursor; the probes only when the first page has rows.
Result<Pages> read_pages(db::message::onboarding::TunnelPageReader& reader) {
  Pages pages;
  auto first = reader.page(std::nullopt, kTunnelPageLimit);
  if (!first.ok()) return std::move(first).error();
  pages.push_back(std::move(first).value());
  if (pages.front().empty()) return pages;
  // The maximum is searched for, so the cursors do not depend on the order of the rows within the
  // page. The page is known to be non-empty here, which front() needs.
  std::int64_t largest = pages.front().front().rowid;
  for (const auto& row : pages.front()) largest = std::max(largest, row.rowid);
  // With a largest rowid of 1000 the first cursors are 60, 850 and 400. In a short history the
  // pages overlap; to_candidates drops the repeats.
  for (double fraction : kProbeFractions) {
    auto page = reader.page(probe_cursor(fraction, largest), kTunnelPageLimit);
    if (!page.ok()) return std::move(page).error();
    pages.push_back(std::move(page).value());
  }
  return pages;
}

std::vector<curation::TunnelMessageCandidate> to_candidates(Pages& pages, const contacts::ContactMap& contacts) {
  std::vector<curation::TunnelMessageCandidate> candidates;
  std::size_t rows = 0;
  // Rows are counted first so that neither the vector nor the set has to grow while it is filled.
  for (const auto& page : pages) rows += page.size();
  candidates.reserve(rows);
  std::unordered_set<std::string> seen;
  seen.reserve(rows);
  for (auto& page : pages) {
    for (auto& row : page) {
      // The cut to kCandidateTextLimit comes before the cleaning, so the text rules see only the
      // part that could be shown.
      std::optional<std::string> text =
          curation::prepare_candidate_text(unicode::first_scalars(row.text, kCandidateTextLimit));
      if (!text) continue;
      // Pages may overlap, so only the first usable row with a given guid is kept. The set takes
      // its own copy, which leaves the guid free to be moved below.
      if (!seen.insert(row.message_guid).second) continue;
      std::optional<std::string> sender_name;
      // The name must be looked up before the handle is moved into the candidate.
      if (row.handle_id)
        if (auto name = contacts.resolve(*row.handle_id)) sender_name = std::string(*name);
      candidates.push_back(curation::TunnelMessageCandidate{
          .id = std::move(row.message_guid),
          .chat_guid = std::move(row.chat_guid),
          .text = std::move(*text),
          .chat_display_name = std::move(row.chat_display_name),
          .sender_handle_id = std::move(row.handle_id),
          .sender_display_name = std::move(sender_name),
          .message_date = row.sent_at_ms,
          .reaction_count = row.reaction_count,
          .haha_reaction_count = row.haha_reaction_count,
          .is_direct_conversation = row.is_direct_conversation,
          .is_from_me = row.is_from_me,
      });
    }
  }
  return candidates;
}

}  // namespace

std::vector<OnboardingTunnelDeckMessage> harvest_onboarding_tunnel_deck(std::string chat_db_path,
                                                                        std::string addressbook_db_path,
                                                                        std::uint32_t target_deck_count,
                                                                        std::uint32_t max_messages_per_conversation) {
  logging::init_engine_logging();
  // Checked before opening, so that a missing database gets its own event and not the general
  // failure one.
  if (chat_db_path.empty() || !entry_exists(chat_db_path)) {
    logging::warn(kHarvestLogTarget, "onboarding_tunnel_chat_database_unavailable");
    return {};
  }

  auto connection = db::util::open_read_only_connection(chat_db_path);
  if (!connection.ok()) {
    log_failed();
    return {};
  }
  // The whole message table is read once, then small parts of it.
  db::util::use_single_pass_reading(**connection);
  // Older schemas lack this column; the pages then run without the junk filter.
  auto exclude_spam = db::util::table_has_column(**connection, "chat", "is_filtered");
  if (!exclude_spam.ok()) {
    log_failed();
    return {};
  }

  const std::shared_ptr<const contacts::ContactMap> contacts = cached_contact_map(addressbook_db_path);

  // One reader serves all pages; its one pass over the message table counts the reactions and
  // collects the destination caller ids that give the user's own handles.
  const auto paging_start = std::chrono::steady_clock::now();
  auto opened = db::message::onboarding::TunnelPageReader::open(**connection, *exclude_spam, true);
  if (!opened.ok()) {
    log_failed();
    return {};
  }
  // Held in an optional so that the reader can be destroyed early, by reset(), while the
  // connection stays open.
  std::optional<db::message::onboarding::TunnelPageReader> reader(std::move(opened).value());
  auto names = own_name_words(**connection, *reader, *contacts);
  if (!names.ok()) {
    log_failed();
    return {};
  }
  auto pages = read_pages(*reader);
  reader.reset();  // ends its read transaction before curation
  if (!pages.ok()) {
    log_failed();
    return {};
  }
  std::vector<curation::TunnelMessageCandidate> candidates = to_candidates(*pages, *contacts);
  // Runs before the count, so raw_candidates means what is left after cleaning, removal of
  // duplicates and the birthday filter.
  std::erase_if(candidates, [&](const curation::TunnelMessageCandidate& c) { return !passes_birthday_filter(*names, c); });
  const std::uint64_t raw_candidates = candidates.size();
  // This span also covers opening the reader, the name words and the building of candidates, not
  // just the page queries.
  const std::uint64_t paging_ms = elapsed_ms(paging_start);

  const auto curation_start = std::chrono::steady_clock::now();
  std::vector<OnboardingTunnelDeckMessage> deck =
      curation::curate_messages(std::move(candidates), target_deck_count, kMinimumDeckSize, max_messages_per_conversation);
  const std::uint64_t curation_ms = elapsed_ms(curation_start);

  logging::info(kHarvestLogTarget, "onboarding_tunnel_deck_harvested",
                {{"raw_candidates", raw_candidates},
                 {"curated", static_cast<std::uint64_t>(deck.size())},
                 {"paging_ms", paging_ms},
                 {"curation_ms", curation_ms}});
  // The reader is already gone, so nothing still uses the connection when it is released.
  connection->reset();
  return deck;
}

}  // namespace engine::api::onboarding
