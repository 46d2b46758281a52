// The Messages readers over a generated history (1,000,000 messages by default).
//
//   messages_bench [--message-count=N] [benchmark flags]
//
// Each benchmark reports peak_rss_mib and peak_delta_mib like the statistics benchmark, and the rows
// it produced per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/metrics/location.h"
#include "db/conversation.h"
#include "db/message/attributed_body.h"
#include "db/upload/loading.h"
#include "history_data.h"
#include "testing/messages_db.h"

namespace {

std::int64_t gMessageCount = 1000000;
// Filled in by main before the benchmarks run; the readers below take it from here because a
// benchmark function receives nothing but its state.
std::string gHistoryPath;

// `start_rss` has to be read after reset_peak_rss(), or the delta would include a peak reached by
// an earlier benchmark in the same process.
void measure_memory(benchmark::State& state, double start_rss) {
  state.counters["peak_rss_mib"] = pandrel::bench::peak_rss_mib();
  state.counters["peak_delta_mib"] = pandrel::bench::peak_rss_mib() - start_rss;
}

void BM_LoadMessages(benchmark::State& state) {
  pandrel::bench::reset_peak_rss();
  const double start = pandrel::bench::current_rss_mib();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto loaded = engine::db::upload::loading::load_messages(gHistoryPath);
    if (!loaded.ok()) state.SkipWithError(loaded.error().display().c_str());
    // A failed load counts as 0 rows; otherwise this keeps the size of the latest load, not a
    // running sum, which is why the rate below multiplies by the iterations.
    rows = loaded.ok() ? loaded->messages.size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  measure_memory(state, start);
}

void BM_LoadConversations(benchmark::State& state) {
  pandrel::bench::reset_peak_rss();
  const double start = pandrel::bench::current_rss_mib();
  for (auto _ : state) {
    auto loaded = engine::db::conversation::load_conversations(gHistoryPath, std::nullopt);
    if (!loaded.ok()) state.SkipWithError(loaded.error().display().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  measure_memory(state, start);
}

void BM_AnonymousMetricCount(benchmark::State& state) {
  for (auto _ : state) {
    auto count = engine::api::metrics::get_anonymous_metric_message_count_for_path(gHistoryPath);
    if (!count) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(count);
  }
}

void BM_ExtractText(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  std::string text;
  while (text.size() < length) text += "Caf\u00E9 \U0001F602 words of a message ";
  // The repeated phrase is 30 bytes in UTF-8, so the text is cut to exact bytes, not characters.
  // The sizes registered below leave remainders of 20 or 10 and end between characters; a
  // remainder of 4, 7, 8 or 9 would split one.
  text.resize(length);
  const std::vector<std::uint8_t> blob = pandrel::fixtures::attributed_body(text);
  for (auto _ : state) {
    auto extracted = engine::db::message::attributed_body::extract_text(blob);
    benchmark::DoNotOptimize(extracted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(blob.size()));
}

}  // namespace

// A fixed three iterations keeps the library from choosing its own count for these whole-database
// reads.
BENCHMARK(BM_LoadMessages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadConversations)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnonymousMetricCount)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractText)->Arg(20)->Arg(400)->Arg(40000);

int main(int argc, char** argv) {
  // Our own flag first; the rest goes to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    // 16 is the length of the prefix, so the number starts at argv[i] + 16. The program name at
    // index 0 falls through to `rest`, where Initialize expects it.
    if (std::strncmp(argv[i], "--message-count=", 16) == 0) gMessageCount = std::atoll(argv[i] + 16);
    else rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  // Must come before the run, since the readers open this path. A first run with a new count
  // generates the database here, outside the timed loops.
  gHistoryPath = pandrel::bench::cached_history_db(gMessageCount).string();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
