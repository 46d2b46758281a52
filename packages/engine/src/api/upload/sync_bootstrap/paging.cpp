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
// spool writer stay small (about half a MiB each): they are made while every record is still held.
constexpr std::size_t kItemsPerRun = 1024;

// The bytes of an item's long texts, which its JSON takes at least.
std::size_t paging_long_text_bytes(const models::UploadMessage& m) {
  return (m.text ? m.text->size() : 0) + (m.search_text ? m.search_text->size() : 0);
}
template <typename T>
std::size_t paging_long_text_bytes(const T&) {
  return 0;
}

// A list spool_list reads and leaves as it is.
template <typename List>
class KeptItems {
 public:
  explicit KeptItems(const List& list) : list_(list) {}
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const typename List::value_type& operator[](std::size_t i) const { return list_[i]; }
  void written(std::size_t) const {}
  void passed(std::size_t) {}

 private:
  const List& list_;
};

// The chunks of a list spool_list lets go as it writes them: each item is emptied (its texts freed) by
// the worker that wrote its JSON, and each chunk goes back to the chunk pool once the caller has cut
// every item of it into pages. A run's items are read by its own task alone, and a chunk is freed only
// after the runs of all of its items are taken, so no item is touched after it goes.
template <typename T>
class TakenItems {
 public:
  explicit TakenItems(ChunkedList<T>&& list) : size_(list.size()), chunks_(std::move(list).take_chunks()) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void written(std::size_t i) { chunks_[i / kChunk][i % kChunk] = T(); }
  // Frees the chunks whose items all lie before `end`.
  void passed(std::size_t end) {
    for (; freed_ < chunks_.size() && (freed_ + 1) * kChunk <= end; freed_++) {
      typename ChunkedList<T>::Chunk().swap(chunks_[freed_]);
    }
  }

 private:
  static constexpr std::size_t kChunk = ChunkedList<T>::kChunkSize;
  std::size_t size_;
  std::vector<typename ChunkedList<T>::Chunk> chunks_;
  std::size_t freed_ = 0;
};

template <typename List>
Result<void> spool_list(List&& list, std::uint8_t kind, SpoolWriter& spool, std::vector<BootstrapPagePlan>& plan,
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
      // An item whose texts outgrow the room left (a message of many megabytes) gets its room first,
      // with an eighth to spare for escapes: grown by doubling, the run would hold its old buffer
      // beside the new one while the item itself is still held, three times the item at once.
      const std::size_t texts = paging_long_text_bytes(list[i]);
      if (texts + 1 > run.text.capacity() - run.text.size()) {
        run.text.reserve(run.text.size() + texts + texts / 8 + 4096);
      }
      run.text.push_back(',');
      const std::size_t before = run.text.size();
      models::append_json(run.text, list[i]);
      run.lengths.push_back(run.text.size() - before);
      list.written(i);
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
    list.passed(std::min((r + 1) * kItemsPerRun, list.size()));
  }
  return cutter.finish();
}

template <typename Messages>
Result<std::vector<BootstrapPagePlan>> spool_pages_of(const models::UploadRecords& records, Messages&& messages,
                                                      SpoolWriter& spool, std::uint64_t page_bound,
                                                      const CancelCheck& should_cancel, WorkerPool* workers) {
  ENGINE_TRY_VOID(poll(should_cancel));
  std::optional<WorkerPool> here;
  WorkerPool& pool = workers ? *workers : here.emplace(0);
  std::vector<BootstrapPagePlan> plan{BootstrapPagePlan{0, kHeaderPage}};
  std::string scratch;
  ENGINE_TRY_VOID(spool_map(records.contacts, kContactsPage, spool, plan, page_bound, should_cancel, scratch));
  ENGINE_TRY_VOID(spool_map(records.image_assets, kImageAssetsPage, spool, plan, page_bound, should_cancel, scratch));
  ENGINE_TRY_VOID(spool_list(KeptItems(records.conversations), kConversationsPage, spool, plan, page_bound,
                             should_cancel, pool));
  ENGINE_TRY_VOID(spool_list(KeptItems(records.calls), kCallsPage, spool, plan, page_bound, should_cancel, pool));
  ENGINE_TRY_VOID(spool_list(messages, kMessagesPage, spool, plan, page_bound, should_cancel, pool));
  return plan;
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
  return spool_pages_of(records, KeptItems(records.messages), spool, page_bound, should_cancel, workers);
}

Result<std::vector<BootstrapPagePlan>> spool_pages_taking_messages(models::UploadRecords& records, SpoolWriter& spool,
                                                                   std::uint64_t page_bound,
                                                                   const CancelCheck& should_cancel,
                                                                   WorkerPool* workers) {
  return spool_pages_of(records, TakenItems(std::move(records.messages)), spool, page_bound, should_cancel, workers);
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
