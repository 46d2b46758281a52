// A full snapshot bundle build over a large generated history (the statistics benchmark's history,
// 1,000,000 messages by default): time, peak memory and what it wrote.
//
//   bundle_bench [--message-count=N] [benchmark flags]
//
// peak_rss_mib is the process's resident high-water mark during the build (it includes the database
// pages SQLite maps into memory); peak_anon_delta_mib the peak of anonymous memory, heap included,
// above what the process held before the build.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/upload/sync_bootstrap/build.h"
#include "history_data.h"

namespace {

namespace fs = std::filesystem;

std::int64_t gMessageCount = 1000000;
std::string gHistoryPath;

void BM_PrepareSyncBootstrapBundle(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  fs::path out = pandrel::bench::bench_cache_dir() / "bundle-out";
  fs::remove_all(out);

  double startAnon = pandrel::bench::current_anon_mib();
  pandrel::bench::reset_peak_rss();
  pandrel::bench::AnonPeakSampler sampler;
  for (auto _ : state) {
    auto bundle = engine::api::upload::sync_bootstrap::prepare_sync_bootstrap_bundle_with_progress(
        gHistoryPath, "", "bench-user", "bench-device", key, "bench-batch", 1700000000000, out.string(), nullptr);
    if (!bundle.uploadSummary.success) {
      state.SkipWithError(bundle.uploadSummary.errorMessage.value_or("bundle build failed").c_str());
      break;
    }
    state.counters["parts"] = static_cast<double>(bundle.parts.size());
    state.counters["records"] = static_cast<double>(bundle.recordCount);
    state.counters["messages"] = static_cast<double>(bundle.uploadSummary.messagesSent);
    state.counters["raw_payload_mib"] = static_cast<double>(bundle.rawPayloadBytes) / 1048576.0;
    state.counters["part_mib"] = static_cast<double>(bundle.uploadPayloadBytes) / 1048576.0;
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["peak_anon_delta_mib"] = sampler.stop() - startAnon;
  state.counters["peak_rss_mib"] = pandrel::bench::peak_rss_mib();
  state.SetItemsProcessed(state.iterations() * gMessageCount);
}

}  // namespace

BENCHMARK(BM_PrepareSyncBootstrapBundle)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--message-count=", 16) == 0) {
      gMessageCount = std::atoll(argv[i] + 16);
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
