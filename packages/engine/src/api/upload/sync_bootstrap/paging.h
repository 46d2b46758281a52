// Page documents: the sanitised records are cut into pages of at most about 4 MiB of records, written
// to the spool as bare fragments ("[...]" or "{...}"), and each page's document is later built by
// splicing its fragment into a small envelope that carries the page number, count and user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models.h"
#include "api/upload/sync_bootstrap/spool.h"
#include "chunked_list.h"
#include "result.h"
#include "worker_pool.h"

namespace engine::api::upload::sync_bootstrap::paging {

// Page kinds in page order.
enum PageKind : std::uint8_t {
  kHeaderPage = 0,
  kContactsPage = 1,
  kImageAssetsPage = 2,
  kConversationsPage = 3,
  kCallsPage = 4,
  kMessagesPage = 5,
};

struct BootstrapPagePlan {
  std::uint64_t fragment_length = 0;  // bytes of this page's fragment in the spool
  std::uint8_t kind = kHeaderPage;
  bool operator==(const BootstrapPagePlan&) const = default;
};

inline constexpr std::uint64_t kDefaultPageBound = 4 * 1024 * 1024;

// A function of no arguments that answers true when the caller wants the work to stop.
using CancelCheck = std::function<bool()>;

// Writes the fragments of every page to `spool` and returns the page plan; the first entry is always
// the header page (0, kind 0). Polls `should_cancel` (may be empty) at the start and before every
// 256th item of a collection. The JSON of the list items is made in runs on `workers` (null: here)
// while this thread cuts pages and writes the spool in item order; `records` must not change
// meanwhile, and no run is still being made when this returns.
Result<std::vector<BootstrapPagePlan>> spool_pages(const models::UploadRecords& records, SpoolWriter& spool,
                                                   std::uint64_t page_bound, const CancelCheck& should_cancel,
                                                   WorkerPool* workers = nullptr);

// As spool_pages, letting the message records go as their pages are written (each emptied once its
// JSON is made, each chunk freed once its items are in the spool) instead of holding every record
// until the spool is done: `records.messages` is left empty, also when this fails.
Result<std::vector<BootstrapPagePlan>> spool_pages_taking_messages(models::UploadRecords& records, SpoolWriter& spool,
                                                                   std::uint64_t page_bound,
                                                                   const CancelCheck& should_cancel,
                                                                   WorkerPool* workers = nullptr);

// A page's envelope and where its fragment goes: the fragment replaces the two bytes of the empty
// placeholder at `splice` (none for the header page, whose envelope is the whole document).
struct PageEnvelope {
  std::string text;
  std::optional<std::size_t> splice;
};
Result<PageEnvelope> page_envelope(std::string_view user_id, std::uint64_t synced_at,
                                   const models::UploadRecords& records, const BootstrapPagePlan& plan,
                                   std::uint32_t page_index, std::uint32_t page_count);

// The page document of one page: the envelope with the page's fragment spliced in place of its
// collection's empty placeholder.
Result<std::string> write_page_envelope(std::string_view user_id, std::uint64_t synced_at,
                                        const models::UploadRecords& records, const BootstrapPagePlan& plan,
                                        std::uint32_t page_index, std::uint32_t page_count,
                                        std::string_view fragment);

}  // namespace engine::api::upload::sync_bootstrap::paging
