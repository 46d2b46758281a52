// The light statistics over a generated 1,000,000-message history, against the time SQLite alone
// takes to read the same message columns (and the conversation links the scan merges in).
//
//   stats_bench [--message-count=N] [benchmark flags]
//
// Each benchmark reports peak_rss_mib (the process's resident high-water mark during the runs, reset
// before them; it includes the database pages SQLite maps into memory) and peak_anon_delta_mib (the
// peak of anonymous memory, heap included, above what the process held before the runs).
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/metrics/stats.h"
#include "history_data.h"

namespace {

std::int64_t gMessageCount = 1000000;
std::string gHistoryPath;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Memory readings around the timed loop: the resident high-water mark (which counts the database's
// memory-mapped pages) and the peak of anonymous memory above what the process held before.
class MemoryMeter {
 public:
  MemoryMeter() : startAnon_(pandrel::bench::current_anon_mib()) { pandrel::bench::reset_peak_rss(); }
  void report(benchmark::State& state) {
    state.counters["peak_rss_mib"] = pandrel::bench::peak_rss_mib();
    state.counters["peak_anon_delta_mib"] = sampler_.stop() - startAnon_;
  }

 private:
  double startAnon_;
  pandrel::bench::AnonPeakSampler sampler_;
};

// Steps through `sql` reading every column of every row, the way a reader touches its values, on a
// connection with SQLite's default settings or tuned like the engine's (large cache, memory-mapped
// file).
std::uint64_t readEveryRow(const char* sql, bool tuned) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(gHistoryPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the history");
  }
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  // The engine's tuning of its Messages connection, so both read the file the same way.
  if (tuned)
    sqlite3_exec(db.get(), "PRAGMA cache_size=-262144; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=536870912", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* stmtRaw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmtRaw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt(stmtRaw);
  std::uint64_t checksum = 0;
  int columns = sqlite3_column_count(stmtRaw);
  while (sqlite3_step(stmtRaw) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmtRaw, c)) {
        case SQLITE_INTEGER: checksum += static_cast<std::uint64_t>(sqlite3_column_int64(stmtRaw, c)); break;
        case SQLITE_TEXT: sqlite3_column_text(stmtRaw, c); checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(stmtRaw, c)); break;
        case SQLITE_BLOB: sqlite3_column_blob(stmtRaw, c); checksum += static_cast<std::uint64_t>(sqlite3_column_bytes(stmtRaw, c)); break;
        default: break;
      }
    }
  }
  return checksum;
}

// The columns the statistics scan reads from every message.
constexpr const char* kMessageColumns =
    "SELECT ROWID, date, is_from_me, handle_id, item_type, associated_message_type, associated_message_guid, "
    "is_system_message, group_action_type, text, attributedBody FROM message ORDER BY ROWID";
constexpr const char* kJoinColumns =
    "SELECT message_id, chat_id FROM chat_message_join ORDER BY message_id";

// Argument: 0 SQLite's default connection settings, 1 the engine's tuning.
void BM_SqliteReadsMessageColumns(benchmark::State& state) {
  MemoryMeter memory;
  for (auto _ : state) benchmark::DoNotOptimize(readEveryRow(kMessageColumns, state.range(0) != 0));
  memory.report(state);
  state.SetItemsProcessed(state.iterations() * gMessageCount);
}

void BM_SqliteReadsMessageColumnsAndLinks(benchmark::State& state) {
  MemoryMeter memory;
  for (auto _ : state) {
    benchmark::DoNotOptimize(readEveryRow(kMessageColumns, state.range(0) != 0));
    benchmark::DoNotOptimize(readEveryRow(kJoinColumns, state.range(0) != 0));
  }
  memory.report(state);
  state.SetItemsProcessed(state.iterations() * gMessageCount);
}

void BM_LightweightMessageStats(benchmark::State& state) {
  MemoryMeter memory;
  for (auto _ : state) {
    auto stats = engine::api::metrics::get_lightweight_message_stats(gHistoryPath, "", std::nullopt);
    if (!stats.success) {
      state.SkipWithError(stats.errorMessage.value_or("statistics failed").c_str());
      break;
    }
    state.counters["scanned_messages"] = static_cast<double>(stats.scannedMessages);
    state.counters["sent_messages"] = static_cast<double>(stats.totalSentMessages);
    state.counters["words_ms"] = static_cast<double>(stats.wordsMs);
  }
  memory.report(state);
  state.SetItemsProcessed(state.iterations() * gMessageCount);
}

}  // namespace

BENCHMARK(BM_SqliteReadsMessageColumns)->ArgName("tuned")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SqliteReadsMessageColumnsAndLinks)->ArgName("tuned")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LightweightMessageStats)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--message-count=", 16) == 0) {
      gMessageCount = std::atoll(argv[i] + 16);
      // Hide our flag from the benchmark library.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  gHistoryPath = pandrel::bench::cached_history_db(gMessageCount).string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
