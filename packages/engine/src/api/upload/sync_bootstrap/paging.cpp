#include "api/upload/sync_bootstrap/paging.h"

#include <algorithm>

#include "json.h"
#include "ordered_tasks.h"

namespace engine::api::upload::sync_bootstrap::paging {
namespace {

// Cuts one collection into pages. `Item` serialises the k-th item into the scratch buffer and returns
// the size the fit test counts for it.
class PageCutter {
 public:
  PageCutter(SpoolWriter& spool, std::vector<BootstrapPagePlan>& plan, std::uint64_t bound, std::uint8_t kind,
             bool is_map)
      : spool_(spool), plan_(plan), bound_(bound), kind_(kind), open_(is_map ? '{' : '['), close_(is_map ? '}' : ']'),
        is_map_(is_map) {}

  // `bytes` is the item as written; `counted` is what it adds to the page for the fit test.
  Result<void> add(std::string_view bytes, std::uint64_t counted) {
    if (!page_open_) return open_page(bytes, counted);
    bool fits = is_map_ ? used_ + counted <= bound_ : used_ + 1 + counted <= bound_;
    if (!fits) {
      ENGINE_TRY_VOID(close_page());
      return open_page(bytes, counted);
    }
    ENGINE_TRY_VOID(spool_.write(","));
    ENGINE_TRY_VOID(spool_.write(bytes));
    used_ += is_map_ ? counted : 1 + counted;
    fragment_ += 1 + bytes.size();
    return {};
  }

  // A list item that lies in `run` at [offset, offset + length) right after a ',' (the item before it
  // in the run, or the run's first byte). Consecutive items of one page are written as one slice of the
  // run, by `flush` at the latest, which must come before `run` goes.
  Result<void> add_from_run(std::string_view run, std::size_t offset, std::uint64_t length) {
    if (page_open_ && used_ + 1 + length <= bound_) {
      if (pending_.empty()) pending_ = run.substr(offset - 1, 1 + length);
      else pending_ = std::string_view(pending_.data(), pending_.size() + 1 + length);
      used_ += 1 + length;
      fragment_ += 1 + length;
      return {};
    }
    if (page_open_) ENGINE_TRY_VOID(close_page());
    ENGINE_TRY_VOID(spool_.write(std::string_view(&open_, 1)));
    pending_ = run.substr(offset, length);
    page_open_ = true;
    used_ = length;
    fragment_ = 1 + length;
    return {};
  }

  Result<void> flush() {
    if (pending_.empty()) return {};
    ENGINE_TRY_VOID(spool_.write(pending_));
    pending_ = {};
    return {};
  }

  Result<void> finish() {
    if (page_open_) return close_page();
    return {};
  }

 private:
  Result<void> open_page(std::string_view bytes, std::uint64_t counted) {
    ENGINE_TRY_VOID(spool_.write(std::string_view(&open_, 1)));
    ENGINE_TRY_VOID(spool_.write(bytes));
    page_open_ = true;
    used_ = counted;
    fragment_ = 1 + bytes.size();
    return {};
  }

  Result<void> close_page() {
    ENGINE_TRY_VOID(flush());
    ENGINE_TRY_VOID(spool_.write(std::string_view(&close_, 1)));
    plan_.push_back(BootstrapPagePlan{fragment_ + 1, kind_});
    page_open_ = false;
    return {};
  }

  SpoolWriter& spool_;
  std::vector<BootstrapPagePlan>& plan_;
  std::uint64_t bound_;
  std::uint8_t kind_;
  char open_;
  char close_;
  bool is_map_;
  bool page_open_ = false;
  std::uint64_t used_ = 0;
  std::uint64_t fragment_ = 0;
  std::string_view pending_;  // written items of the open page, not yet in the spool
};

Result<void> poll(const CancelCheck& should_cancel) {
  if (should_cancel && should_cancel()) return EngineError::cancelled();
  return {};
}

template <typename Map>
Result<void> spool_map(const Map& map, std::uint8_t kind, SpoolWriter& spool, std::vector<BootstrapPagePlan>& plan,
                       std::uint64_t bound, const CancelCheck& should_cancel, std::string& scratch) {
  if (map.empty()) return {};
  PageCutter cutter(spool, plan, bound, kind, true);
  std::uint64_t k = 0;
  for (const auto& [key, value] : map) {
    if (k % 256 == 0) ENGINE_TRY_VOID(poll(should_cancel));
    ++k;
    scratch.clear();
    json::append_string(scratch, key);
    scratch.push_back(':');
    size_t value_start = scratch.size();
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) json::append_string(scratch, value);
    else models::append_json(scratch, value);
    std::uint64_t estimate = (scratch.size() - value_start) + key.size() + 8;
    ENGINE_TRY_VOID(cutter.add(scratch, estimate));
  }
  return cutter.finish();
}

// The JSON of a run of consecutive list items, each after a ',', and the length of each (without it).
struct SerializedRun {
  std::string text;
  std::vector<std::size_t> lengths;
};

// Items per run: enough to keep a worker busy for a while, few enough that the runs ahead of the
// spool writer stay small (a few MiB each).
constexpr std::size_t kItemsPerRun = 4096;

template <typename List>
Result<void> spool_list(const List& list, std::uint8_t kind, SpoolWriter& spool, std::vector<BootstrapPagePlan>& plan,
                        std::uint64_t bound, const CancelCheck& should_cancel, WorkerPool& workers) {
  if (list.empty()) return {};
  PageCutter cutter(spool, plan, bound, kind, false);
  const std::size_t runs = (list.size() + kItemsPerRun - 1) / kItemsPerRun;
  // Runs are made ahead by the workers (or by the caller, when the run it needs has not been started)
  // while the caller cuts the earlier ones into pages; they read `list`, which the caller owns, and are
  // waited for on every way out.
  OrderedTasks<SerializedRun> made(workers, runs, workers.workers() + 1, [&list](std::size_t r) {
    const std::size_t first = r * kItemsPerRun;
    const std::size_t last = std::min(first + kItemsPerRun, list.size());
    SerializedRun run;
    run.lengths.reserve(last - first);
    // Room for items a little longer than a message's usual JSON: grown by doubling, a run left each
    // worker's heap holding the blocks it outgrew, some 40 MiB at the build's peak.
    run.text.reserve((last - first) * 512);
    for (std::size_t i = first; i < last; i++) {
      run.text.push_back(',');
      const std::size_t before = run.text.size();
      models::append_json(run.text, list[i]);
      run.lengths.push_back(run.text.size() - before);
    }
    return run;
  });
  std::size_t k = 0;
  for (std::size_t r = 0; r < runs; r++) {
    SerializedRun run = made.take(r);
    std::size_t offset = 0;
    for (std::size_t length : run.lengths) {
      if (k++ % 256 == 0) ENGINE_TRY_VOID(poll(should_cancel));
      ENGINE_TRY_VOID(cutter.add_from_run(run.text, offset + 1, length));
      offset += 1 + length;
    }
    ENGINE_TRY_VOID(cutter.flush());
  }
  return cutter.finish();
}

std::string_view placeholder(std::uint8_t kind) {
  switch (kind) {
    case kContactsPage: return "\"contacts\":{}";
    case kImageAssetsPage: return "\"image_assets\":{}";
    case kConversationsPage: return "\"conversations\":[]";
    case kCallsPage: return "\"calls\":[]";
    case kMessagesPage: return "\"messages\":[]";
    default: return {};
  }
}

}  // namespace

Result<std::vector<BootstrapPagePlan>> spool_pages(const models::UploadRecords& records, SpoolWriter& spool,
                                                   std::uint64_t page_bound, const CancelCheck& should_cancel,
                                                   WorkerPool* workers) {
  ENGINE_TRY_VOID(poll(should_cancel));
  std::optional<WorkerPool> here;
  WorkerPool& pool = workers ? *workers : here.emplace(0);
  std::vector<BootstrapPagePlan> plan{BootstrapPagePlan{0, kHeaderPage}};
  std::string scratch;
  ENGINE_TRY_VOID(spool_map(records.contacts, kContactsPage, spool, plan, page_bound, should_cancel, scratch));
  ENGINE_TRY_VOID(spool_map(records.image_assets, kImageAssetsPage, spool, plan, page_bound, should_cancel, scratch));
  ENGINE_TRY_VOID(spool_list(records.conversations, kConversationsPage, spool, plan, page_bound, should_cancel, pool));
  ENGINE_TRY_VOID(spool_list(records.calls, kCallsPage, spool, plan, page_bound, should_cancel, pool));
  ENGINE_TRY_VOID(spool_list(records.messages, kMessagesPage, spool, plan, page_bound, should_cancel, pool));
  return plan;
}

Result<PageEnvelope> page_envelope(std::string_view user_id, std::uint64_t synced_at,
                                   const models::UploadRecords& records, const BootstrapPagePlan& plan,
                                   std::uint32_t page_index, std::uint32_t page_count) {
  std::string envelope;
  envelope.reserve(128);
  json::ObjectWriter w(envelope);
  w.unsigned_integer("version", 2)
      .unsigned_integer("page_index", page_index)
      .unsigned_integer("page_count", page_count)
      .string("user_id", user_id)
      .unsigned_integer("synced_at", synced_at);
  w.raw_key("conversations");
  envelope.append("[]");
  w.raw_key("messages");
  envelope.append("[]");
  w.raw_key("calls");
  envelope.append("[]");
  w.raw_key("contacts");
  envelope.append("{}");
  w.raw_key("image_assets");
  envelope.append("{}");
  if (plan.kind == kHeaderPage) {
    w.string_array("self_handles", records.self_handles)
        .string("self_display_name", records.self_display_name)
        .string("self_avatar_hash", records.self_avatar_hash);
  }
  w.boolean("avatars_included", true);
  w.close();
  if (plan.kind == kHeaderPage) return PageEnvelope{std::move(envelope), std::nullopt};

  std::string_view marker = placeholder(plan.kind);
  // The user id is escaped inside its string, so an unescaped quote-key-colon sequence can only be a
  // real member: the first occurrence is the placeholder.
  size_t at = marker.empty() ? std::string::npos : envelope.find(marker);
  if (at == std::string::npos) return EngineError::upload("bootstrap envelope missing collection placeholder");
  const size_t splice = at + marker.size() - 2;
  return PageEnvelope{std::move(envelope), splice};
}

Result<std::string> write_page_envelope(std::string_view user_id, std::uint64_t synced_at,
                                        const models::UploadRecords& records, const BootstrapPagePlan& plan,
                                        std::uint32_t page_index, std::uint32_t page_count,
                                        std::string_view fragment) {
  ENGINE_TRY(PageEnvelope envelope, page_envelope(user_id, synced_at, records, plan, page_index, page_count));
  if (!envelope.splice) return std::move(envelope.text);
  const size_t splice = *envelope.splice;
  std::string document;
  document.reserve(envelope.text.size() - 2 + fragment.size());
  document.append(envelope.text, 0, splice);
  document.append(fragment);
  document.append(envelope.text, splice + 2, std::string::npos);
  return document;
}

}  // namespace engine::api::upload::sync_bootstrap::paging
