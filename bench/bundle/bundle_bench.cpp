// The snapshot bundle build over a large generated home (bundle_data.h: 1,000,000 messages by default
// over 2,000 conversations, an address book with pictures, group photos), against its two heaviest
// stages run alone on the same data.
//
//   bundle_bench [--message-count=N] [--scale-count=M] [benchmark flags]
//   taskset -c 2-5 build/<dir>/bench/bundle/bundle_bench        (the build's "all cores" are the process's)
//   PANDREL_ENGINE_LOG=debug bundle_bench --benchmark_filter=BundleBuild   (the build's own stage log)
//
// The home is written once into the benchmark cache folder (build/<dir>/bench-cache/bundle-home-N)
// and reused while the generator's version stays the same. Call history is switched off
// (PANDREL_CALL_HISTORY_DB_PATH="") unless the environment already names one.
//
//   BM_BundleBuild       the whole build: collection, sanitising, pages, LZFSE, sealing, part files.
//                        Counters: messages_per_s, raw_payload_mib (page-JSON bytes), part_mib (part
//                        file bytes), peak_rss_mib (the resident high-water mark, which includes the
//                        database pages SQLite maps), peak_anon_mib / peak_anon_delta_mib (the sampled
//                        peak of anonymous memory, heap included, and its rise over the start) and
//                        anon_delta_per_raw / rss_per_raw (either against the page-JSON size); and the
//                        build's own step timings: collect_s (of which load_messages_s and contacts_s)
//                        and pages_parts_s (sanitising, pages, LZFSE, sealing, writing).
//   BM_StageSqliteRead   stage (a): the engine's message statement on an engine connection, every row
//                        stepped and every column read with the raw SQLite API, nothing converted.
//   BM_StageLzfseEncode  stage (b): LZFSE encoding of the bundle's own part payloads (the packed page
//                        documents), taken outside the timing from the bundle BM_BundleBuild wrote (or
//                        one built first when it was filtered out), its part files opened as a reader
//                        does: batch key, AES-GCM, LZFSE decoding.
//   BM_BundleBuildOnCores/N  the same build with the process held to N of its cores (the worker pool
//                        sizes itself from the affinity), for the scaling goal; three builds each, the
//                        fastest kept, on the quickest cores at the time: on a shared virtual machine
//                        a core's speed swings by a third from one minute to the next, which a single
//                        build on the first cores took for scaling.
//   BM_BundleBuildAtScale  the build on all cores over a larger home (--scale-count, 3,000,000 messages
//                        by default, cached like the first; 0 leaves it out), twice, each time followed
//                        by a build of the first home: the fastest of each against the other's, and its
//                        peak RSS against BM_BundleBuild's, printed after the run.
//   BM_BundleBuildBadInput/K  the build over a history at the edge of what it meets, generated once into
//                        the cache: K=0 one message of 100 MB of one letter repeated (it travels alone on
//                        its page), K=1 one of 100 MB of random hexadecimal digits (its part cannot be
//                        sealed under the service's maximum: the build fails with that error), K=2 one
//                        chat holding 1,000,000 messages. Its outcome, time and the process's peak RSS
//                        against the page JSON, or against the huge text when the build fails; printed
//                        after the run.
//   BM_StageRatio        bundle_over_stages = bundle time / (stage a + stage b), the fastest iteration
//                        of each; also printed after the run, with the goals' ratios: the build on all
//                        cores against stage a, on 2 cores against 1 core, and peak memory against
//                        the page JSON.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "api/upload/sync_bootstrap/bad_history_test_support.h"
#include "api/upload/sync_bootstrap/build.h"
#include "api/upload/sync_bootstrap/parts.h"
#include "bundle_data.h"
#include "chunk_pool.h"
#include "crypto/aes_gcm.h"
#include "db/message/model.h"
#include "db/util.h"
#include "history_data.h"
#include "logging.h"
#include "lzfse/lzfse.h"
#include "worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace sync_bootstrap = engine::api::upload::sync_bootstrap;
using Clock = std::chrono::steady_clock;

std::int64_t gMessageCount = 1000000;
// The larger home of the scaling build (0: left out).
std::int64_t gScaleCount = 3000000;
pandrel::bench::BundleHome gHome;

constexpr const char* kUserId = "bench-user";
constexpr const char* kBatchId = "bench-batch";

// The fastest iteration of each measurement, in seconds; unset until it ran.
std::optional<double> gBundleSeconds;
std::optional<double> gSqliteReadSeconds;
std::optional<double> gLzfseEncodeSeconds;
// The last bundle BM_BundleBuild wrote; its part files are still on disk.
std::optional<engine::api::PreparedSyncBootstrapBundle> gLastBundle;
// The build held to 1 and 2 cores, and the rise of anonymous memory over the page JSON on all cores.
std::optional<double> gOneCoreSeconds;
std::optional<double> gTwoCoreSeconds;
std::optional<double> gAnonPerRaw;
// The page JSON of the all-cores build and the process's resident high-water mark during it (MiB).
std::optional<double> gRawMib;
std::optional<double> gPeakRssMib;
// The build over the larger home: its time and the process's resident high-water mark during it; and the
// fastest of the first home's builds made between the larger home's, as many as those.
std::optional<double> gScaleSeconds;
std::optional<double> gScalePeakRssMib;
std::optional<double> gFirstHomeSeconds;

void keep_fastest(std::optional<double>& slot, double seconds) {
  if (!slot || seconds < *slot) slot = seconds;
}

std::array<std::uint8_t, 32> sync_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

engine::api::PreparedSyncBootstrapBundle build_bundle_into(const fs::path& out,
                                                           engine::api::SyncBootstrapBuildProgressReporter* reporter =
                                                               nullptr,
                                                           const pandrel::bench::BundleHome& home = gHome) {
  const auto key = sync_key();
  return sync_bootstrap::prepare_sync_bootstrap_bundle_with_progress(
      home.chat_db.string(), home.addressbook.string(), kUserId, "bench-device", key, kBatchId, 1700000000000,
      out.string(), reporter);
}

// The memory of the build step by step, from its progress reports: for each phase, the peak of the
// anonymous memory while it ran and, when it ended, the anonymous memory and where it lay: the chunk
// pool's regions (the record lists), the heap's blocks in use, and the heap's free memory (allocator
// slack, glibc's figures over all its arenas).
struct StepMemory {
  std::string phase;
  double peak_rss_mib = 0;  // the whole process's resident high-water mark during the step
  double peak_anon_mib = 0;
  double end_anon_mib = 0;
  double chunk_pool_mib = 0;
  double heap_used_mib = 0;
  double heap_free_mib = 0;
};

// Ends a step: reads its figures and starts the next step's resident high-water mark.
StepMemory step_memory(std::string phase, double peak_anon_mib) {
  const struct mallinfo2 heap = ::mallinfo2();
  constexpr double kMib = 1048576.0;
  const double peak_rss = pandrel::bench::peak_rss_mib();
  pandrel::bench::reset_peak_rss();
  return {std::move(phase),
          peak_rss,
          peak_anon_mib,
          pandrel::bench::current_anon_mib(),
          static_cast<double>(engine::chunk_pool::mapped_bytes()) / kMib,
          static_cast<double>(heap.uordblks + heap.hblkhd) / kMib,
          static_cast<double>(heap.fordblks) / kMib};
}
std::vector<StepMemory> gStepMemory;

class StepMemoryReporter final : public engine::api::SyncBootstrapBuildProgressReporter {
 public:
  explicit StepMemoryReporter(pandrel::bench::AnonPeakSampler& sampler) : sampler_(sampler) {}
  void on_progress(const engine::api::SyncBootstrapBuildProgress& progress) override {
    if (progress.phase == phase_) return;
    if (!phase_.empty()) steps_.push_back(step_memory(phase_, sampler_.take_peak()));
    phase_ = progress.phase;
  }
  bool should_cancel() override { return false; }
  // Closes the last phase; the steps in order.
  std::vector<StepMemory> finish() {
    on_progress({"", 0, 0, 0, 0});
    return std::move(steps_);
  }

 private:
  pandrel::bench::AnonPeakSampler& sampler_;
  std::string phase_;
  std::vector<StepMemory> steps_;
};

// Reads every file of the home once and lists every folder, outside the timings: the system may have
// dropped the home's pages from its file cache since they were last read (this machine's memory
// manager pages out what stays unused for a few seconds), and the benchmark measures the build's own
// work, not the disk. The stages that follow run on the same warm cache.
void warm_file_cache(const fs::path& home) {
  std::vector<char> buffer(1 << 20);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream file(it->path(), std::ios::binary);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
    }
  }
}

void BM_BundleBuild(benchmark::State& state) {
  const fs::path out = pandrel::bench::bench_cache_dir() / "bundle-out";
  fs::remove_all(out);
  warm_file_cache(gHome.home);

  const double start_anon = pandrel::bench::current_anon_mib();
  pandrel::bench::reset_peak_rss();
  pandrel::bench::AnonPeakSampler sampler;
  engine::api::PreparedSyncBootstrapBundle bundle;
  gLastBundle.reset();
  double peak_rss = 0;  // the highest of the steps' high-water marks (each step starts a new one)
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    const auto started = Clock::now();
    StepMemoryReporter steps(sampler);
    bundle = build_bundle_into(out, &steps);
    keep_fastest(gBundleSeconds, std::chrono::duration<double>(Clock::now() - started).count());
    gStepMemory = steps.finish();
    for (const StepMemory& step : gStepMemory) peak_rss = std::max(peak_rss, step.peak_rss_mib);
    if (!bundle.uploadSummary.success) {
      state.SkipWithError(bundle.uploadSummary.errorMessage.value_or("bundle build failed").c_str());
      return;
    }
  }
  gLastBundle = bundle;  // its part files stay for the LZFSE stage
  const double peak_anon = sampler.stop();
  const double raw_mib = static_cast<double>(bundle.rawPayloadBytes) / 1048576.0;
  state.counters["messages"] = static_cast<double>(bundle.uploadSummary.messagesSent);
  state.counters["messages_per_s"] = benchmark::Counter(
      static_cast<double>(bundle.uploadSummary.messagesSent) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["conversations"] = static_cast<double>(bundle.uploadSummary.conversationsSent);
  state.counters["records"] = static_cast<double>(bundle.recordCount);
  state.counters["parts"] = static_cast<double>(bundle.parts.size());
  state.counters["raw_payload_mib"] = raw_mib;
  state.counters["part_mib"] = static_cast<double>(bundle.uploadPayloadBytes) / 1048576.0;
  // The build's own timings of its steps (last iteration): collecting the export, of which reading the
  // messages, the contacts with their pictures and the conversations; then sanitising, pages and parts.
  const auto& summary = bundle.uploadSummary;
  state.counters["collect_s"] = static_cast<double>(summary.totalMs) / 1000.0;
  state.counters["load_messages_s"] = static_cast<double>(summary.messagesMs) / 1000.0;
  state.counters["contacts_s"] = static_cast<double>(summary.addressbookMs) / 1000.0;
  state.counters["conversations_s"] = static_cast<double>(summary.conversationsMs) / 1000.0;
  state.counters["pages_parts_s"] = static_cast<double>(bundle.bundleBuildMs) / 1000.0;
  peak_rss = std::max(peak_rss, pandrel::bench::peak_rss_mib());
  state.counters["peak_rss_mib"] = peak_rss;
  state.counters["peak_anon_mib"] = peak_anon;
  state.counters["peak_anon_delta_mib"] = peak_anon - start_anon;
  if (raw_mib > 0) {
    gRawMib = raw_mib;
    gPeakRssMib = peak_rss;
    gAnonPerRaw = (peak_anon - start_anon) / raw_mib;
    state.counters["anon_delta_per_raw"] = (peak_anon - start_anon) / raw_mib;
    state.counters["rss_per_raw"] = peak_rss / raw_mib;
  }
}

// The same build over the larger home (--scale-count, 3,000,000 messages by default; written once into
// the cache like the first), on all cores: its time and peak resident memory against the first build's.
// Each iteration builds the first home again right after the larger one (outside the timing), and the
// time goal compares the fastest build of each, as many of either: on this shared machine the cores' speed changes from one
// minute to the next, and two single builds minutes apart once gave ratios from 1.7 to 4.2 for the same code.
void BM_BundleBuildAtScale(benchmark::State& state) {
  if (gScaleCount <= 0) {
    state.SkipWithError("no larger home (--scale-count=0)");
    return;
  }
  const pandrel::bench::BundleHome home = pandrel::bench::cached_bundle_home(gScaleCount);
  const fs::path out = pandrel::bench::bench_cache_dir() / "bundle-out-scale";
  const fs::path first_out = pandrel::bench::bench_cache_dir() / "bundle-out-scale-first";
  fs::remove_all(out);
  warm_file_cache(home.home);
  warm_file_cache(gHome.home);
  engine::api::PreparedSyncBootstrapBundle bundle;
  double peak_rss = 0;  // of the larger home's builds alone
  for (auto _ : state) {
    fs::remove_all(out);
    pandrel::bench::reset_peak_rss();
    const auto started = Clock::now();
    bundle = build_bundle_into(out, nullptr, home);
    keep_fastest(gScaleSeconds, std::chrono::duration<double>(Clock::now() - started).count());
    peak_rss = std::max(peak_rss, pandrel::bench::peak_rss_mib());
    if (!bundle.uploadSummary.success) {
      state.SkipWithError(bundle.uploadSummary.errorMessage.value_or("bundle build failed").c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(out);
    fs::remove_all(first_out);
    const auto first_started = Clock::now();
    const engine::api::PreparedSyncBootstrapBundle first = build_bundle_into(first_out);
    if (first.uploadSummary.success) {
      keep_fastest(gFirstHomeSeconds, std::chrono::duration<double>(Clock::now() - first_started).count());
    }
    fs::remove_all(first_out);
    state.ResumeTiming();
  }
  gScalePeakRssMib = peak_rss;
  state.counters["messages"] = static_cast<double>(bundle.uploadSummary.messagesSent);
  state.counters["raw_payload_mib"] = static_cast<double>(bundle.rawPayloadBytes) / 1048576.0;
  state.counters["peak_rss_mib"] = *gScalePeakRssMib;
  if (gFirstHomeSeconds) state.counters["first_home_s"] = *gFirstHomeSeconds;
}

// Seconds a fixed run of arithmetic takes on `cpu`, the calling thread moved there for it.
// The bad-input builds' figures, printed after the run.
struct BadInputRun {
  std::string what;
  std::string outcome;  // "ok" or the build's error
  double seconds = 0;
  double peak_rss_mib = 0;
  double raw_mib = 0;   // the page JSON (0 when the build failed)
  double text_mib = 0;  // the huge text, if any
  std::vector<StepMemory> steps;
};
std::vector<BadInputRun> gBadInputRuns;

constexpr std::uint64_t kHugeMessageBytes = 100'000'000;
constexpr std::int64_t kLongChatMessages = 1'000'000;

void BM_BundleBuildBadInput(benchmark::State& state) {
  namespace sb = engine::api::upload::sync_bootstrap;
  const int kind = static_cast<int>(state.range(0));
  const char* names[] = {"huge-repeated", "huge-random", "long-chat"};
  const fs::path dir = pandrel::bench::bench_cache_dir() / ("bad-history-" + std::string(names[kind]));
  const fs::path chat_db = dir / "chat.db";
  if (!fs::exists(chat_db)) {
    fs::create_directories(dir);
    if (kind == 2) {
      sb::write_history_with_long_chat(chat_db, kLongChatMessages);
    } else {
      sb::write_history_with_huge_message(chat_db, kHugeMessageBytes,
                                          kind == 0 ? sb::HugeTextKind::Repeated : sb::HugeTextKind::Random);
    }
  }
  pandrel::bench::BundleHome home;
  home.home = dir;
  home.chat_db = chat_db;
  home.addressbook = dir / "no-address-book";
  warm_file_cache(dir);
  const fs::path out = pandrel::bench::bench_cache_dir() / "bundle-out-bad";
  fs::remove_all(out);
  BadInputRun run;
  run.what = names[kind];
  run.text_mib = kind == 2 ? 0 : static_cast<double>(kHugeMessageBytes) / 1048576.0;
  ::malloc_trim(0);
  pandrel::bench::reset_peak_rss();
  pandrel::bench::AnonPeakSampler sampler;
  for (auto _ : state) {
    const auto started = Clock::now();
    StepMemoryReporter steps(sampler);
    const auto bundle = build_bundle_into(out, &steps, home);
    run.steps = steps.finish();
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.outcome = bundle.uploadSummary.success ? "ok" : bundle.uploadSummary.errorMessage.value_or("failed");
    run.raw_mib = static_cast<double>(bundle.rawPayloadBytes) / 1048576.0;
    state.counters["messages"] = static_cast<double>(bundle.uploadSummary.messagesSent);
    state.counters["parts"] = static_cast<double>(bundle.parts.size());
  }
  run.peak_rss_mib = pandrel::bench::peak_rss_mib();
  for (const StepMemory& step : run.steps) run.peak_rss_mib = std::max(run.peak_rss_mib, step.peak_rss_mib);
  state.counters["peak_rss_mib"] = run.peak_rss_mib;
  state.counters["raw_payload_mib"] = run.raw_mib;
  state.SetLabel(run.outcome);
  gBadInputRuns.push_back(run);
  fs::remove_all(out);
}

double spin_seconds(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::numeric_limits<double>::infinity();
  const auto started = Clock::now();
  std::uint64_t x = 1;
  for (int i = 0; i < 20'000'000; i++) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  benchmark::DoNotOptimize(x);
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Holds the calling thread (and the threads it starts) to `cores` of its allowed cores while alive; the
// build's worker pool sizes itself from that. The cores are the quickest at the time (a short run of
// arithmetic on each): on a shared virtual machine one core can run at two thirds of the others' speed
// for a minute, and a build held to it measured the host, not the build.
class CoreLimit {
 public:
  explicit CoreLimit(int cores) {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    std::vector<std::pair<double, int>> speeds;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) speeds.emplace_back(spin_seconds(cpu), cpu);
    }
    ::sched_setaffinity(0, sizeof saved_, &saved_);
    std::sort(speeds.begin(), speeds.end());
    if (speeds.size() < static_cast<std::size_t>(cores)) return;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    for (int i = 0; i < cores; ++i) CPU_SET(speeds[static_cast<std::size_t>(i)].second, &limited);
    held_ = ::sched_setaffinity(0, sizeof limited, &limited) == 0;
  }
  ~CoreLimit() {
    if (held_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CoreLimit(const CoreLimit&) = delete;
  CoreLimit& operator=(const CoreLimit&) = delete;
  bool held() const { return held_; }

 private:
  cpu_set_t saved_;
  bool held_ = false;
};

void BM_BundleBuildOnCores(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  const fs::path out = pandrel::bench::bench_cache_dir() / "bundle-out-cores";
  CoreLimit limit(cores);
  if (!limit.held()) {
    state.SkipWithError("this process may not run on that many cores");
    return;
  }
  std::optional<double>& slot = cores == 1 ? gOneCoreSeconds : gTwoCoreSeconds;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    const auto started = Clock::now();
    engine::api::PreparedSyncBootstrapBundle bundle = build_bundle_into(out);
    if (cores <= 2) keep_fastest(slot, std::chrono::duration<double>(Clock::now() - started).count());
    if (!bundle.uploadSummary.success) {
      state.SkipWithError(bundle.uploadSummary.errorMessage.value_or("bundle build failed").c_str());
      return;
    }
    state.counters["parts"] = static_cast<double>(bundle.parts.size());
  }
  fs::remove_all(out);
}

// Reads every column of every row of the engine's message statement with the raw API, on a connection
// set up as the message loader's: integers as int64, texts and blobs with their lengths. Returns a sum over all of it, so nothing is skipped.
std::uint64_t read_message_rows(std::uint64_t& rows, std::uint64_t& bytes) {
  auto connection = engine::db::util::open_read_only_connection(gHome.chat_db.string());
  if (!connection) throw std::runtime_error("cannot open chat.db: " + connection.error().display());
  engine::db::util::use_single_pass_reading(**connection);  // as the message loader reads
  auto statement = engine::db::message::model::DbMessage::prepare_statement(**connection);
  if (!statement) throw std::runtime_error("cannot prepare the message statement: " + statement.error().display());
  sqlite3_stmt* s = statement->handle();
  const int columns = sqlite3_column_count(s);
  std::uint64_t sum = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER: sum += static_cast<std::uint64_t>(sqlite3_column_int64(s, i)); break;
        case SQLITE_TEXT: {
          const unsigned char* text = sqlite3_column_text(s, i);
          const int length = sqlite3_column_bytes(s, i);
          bytes += static_cast<std::uint64_t>(length);
          if (length > 0) sum += text[length - 1];
          break;
        }
        case SQLITE_BLOB: {
          const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
          const int length = sqlite3_column_bytes(s, i);
          bytes += static_cast<std::uint64_t>(length);
          if (length > 0) sum += blob[length - 1];
          break;
        }
        default: break;
      }
    }
  }
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("message rows: ") + sqlite3_errstr(rc));
  sqlite3_reset(s);
  return sum;
}

void BM_StageSqliteRead(benchmark::State& state) {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    rows = 0;
    bytes = 0;
    const auto started = Clock::now();
    try {
      benchmark::DoNotOptimize(read_message_rows(rows, bytes));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    keep_fastest(gSqliteReadSeconds, std::chrono::duration<double>(Clock::now() - started).count());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["column_mib"] = static_cast<double>(bytes) / 1048576.0;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read a part file");
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The decoded payload of every part of the bundle BM_BundleBuild wrote (or of one built now when it
// did not run), in part order. The part files are removed afterwards.
std::vector<std::vector<std::uint8_t>> bundle_part_payloads() {
  const fs::path out = pandrel::bench::bench_cache_dir() / "bundle-out";
  engine::api::PreparedSyncBootstrapBundle bundle;
  if (gLastBundle) {
    bundle = std::move(*gLastBundle);
    gLastBundle.reset();
  } else {
    fs::remove_all(out);
    bundle = build_bundle_into(out);
  }
  if (!bundle.uploadSummary.success) {
    throw std::runtime_error(bundle.uploadSummary.errorMessage.value_or("bundle build failed"));
  }
  const auto key = sync_key();
  auto batch_key = sync_bootstrap::derive_batch_key(key, bundle.batchId);
  if (!batch_key) throw std::runtime_error("batch key: " + batch_key.error().display());
  auto cipher = pandrel::crypto::Aes256Gcm::create(batch_key->bytes());
  if (!cipher) throw std::runtime_error("batch key rejected");
  std::vector<std::vector<std::uint8_t>> payloads;
  for (const auto& part : bundle.parts) {
    std::vector<std::uint8_t> bytes = read_file(part.filePath);
    if (!cipher->open_in_place(bytes, part.iv, part.authTag).ok()) throw std::runtime_error("a part does not open");
    pandrel::lzfse::DecodeResult decoded = pandrel::lzfse::decode(bytes, std::max<std::size_t>(part.originalSize, 1));
    if (!decoded.ok) throw std::runtime_error("a part does not decode: " + decoded.error);
    payloads.push_back(std::move(decoded.output));
  }
  fs::remove_all(out);
  return payloads;
}

void BM_StageLzfseEncode(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> payloads;
  try {
    payloads = bundle_part_payloads();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::uint64_t input = 0;
  for (const auto& p : payloads) input += p.size();
  std::uint64_t output = 0;
  for (auto _ : state) {
    output = 0;
    const auto started = Clock::now();
    for (const auto& payload : payloads) {
      std::vector<std::uint8_t> encoded = pandrel::lzfse::encode(payload);
      output += encoded.size();
      benchmark::DoNotOptimize(encoded.data());
    }
    keep_fastest(gLzfseEncodeSeconds, std::chrono::duration<double>(Clock::now() - started).count());
  }
  state.counters["parts"] = static_cast<double>(payloads.size());
  state.counters["payload_mib"] = static_cast<double>(input) / 1048576.0;
  state.counters["encoded_mib"] = static_cast<double>(output) / 1048576.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(input) * state.iterations());
}

std::optional<double> bundle_over_stages() {
  if (!gBundleSeconds || !gSqliteReadSeconds || !gLzfseEncodeSeconds) return std::nullopt;
  return *gBundleSeconds / (*gSqliteReadSeconds + *gLzfseEncodeSeconds);
}

void BM_StageRatio(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto ratio = bundle_over_stages();
  if (!ratio) {
    state.SkipWithError("needs BM_BundleBuild, BM_StageSqliteRead and BM_StageLzfseEncode in the same run");
    return;
  }
  state.counters["bundle_s"] = *gBundleSeconds;
  state.counters["sqlite_read_s"] = *gSqliteReadSeconds;
  state.counters["lzfse_encode_s"] = *gLzfseEncodeSeconds;
  state.counters["bundle_over_stages"] = *ratio;
}

}  // namespace

// Registration order is run order: the build runs first, on caches no other measurement warmed.
BENCHMARK(BM_BundleBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StageSqliteRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StageLzfseEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BundleBuildOnCores)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StageRatio)->Iterations(1);
BENCHMARK(BM_BundleBuildAtScale)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BundleBuildBadInput)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--message-count=", 16) == 0 || std::strncmp(argv[i], "--scale-count=", 14) == 0) {
      if (argv[i][2] == 'm') gMessageCount = std::atoll(argv[i] + 16);
      else gScaleCount = std::atoll(argv[i] + 14);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  if (gMessageCount < 1) {
    std::fprintf(stderr, "--message-count must be at least 1\n");
    return 2;
  }
  setenv("PANDREL_CALL_HISTORY_DB_PATH", "", 0);
  engine::logging::init_engine_logging();
  benchmark::Initialize(&argc, argv);
  gHome = pandrel::bench::cached_bundle_home(gMessageCount);
  const auto& c = gHome.counts;
  std::fprintf(stderr,
               "home: %lld messages, %lld conversations (%lld direct, %lld junk, %lld groups), %lld handles "
               "(%lld named), %lld cards, %lld avatars, %lld group photos, %lld attachments, %lld tapbacks, "
               "%lld body-only texts\n",
               static_cast<long long>(c.messages), static_cast<long long>(c.conversations),
               static_cast<long long>(c.direct_conversations), static_cast<long long>(c.junk_conversations),
               static_cast<long long>(c.group_conversations), static_cast<long long>(c.handles),
               static_cast<long long>(c.named_handles), static_cast<long long>(c.contact_cards),
               static_cast<long long>(c.avatars), static_cast<long long>(c.group_photos),
               static_cast<long long>(c.attachments), static_cast<long long>(c.tapbacks),
               static_cast<long long>(c.body_only_texts));
  benchmark::RunSpecifiedBenchmarks();
  if (auto ratio = bundle_over_stages()) {
    std::printf("bundle %.3f s / (sqlite read %.3f s + lzfse encode %.3f s) = %.2f\n", *gBundleSeconds,
                *gSqliteReadSeconds, *gLzfseEncodeSeconds, *ratio);
  }
  // The goals: all cores at most 1.25x stage a; 2 cores at most 0.6x one core; memory at most 2x pages.
  if (gBundleSeconds && gSqliteReadSeconds) {
    std::printf("bundle on all %zu cores %.3f s / stage a %.3f s = %.2f (goal <= 1.25)\n", engine::usable_cores(),
                *gBundleSeconds, *gSqliteReadSeconds, *gBundleSeconds / *gSqliteReadSeconds);
  }
  if (gOneCoreSeconds && gTwoCoreSeconds) {
    std::printf("bundle on 2 cores %.3f s / on 1 core %.3f s = %.2f (goal <= 0.6)\n", *gTwoCoreSeconds,
                *gOneCoreSeconds, *gTwoCoreSeconds / *gOneCoreSeconds);
  }
  if (gAnonPerRaw) std::printf("peak memory rise / page JSON = %.2f (goal <= 2)\n", *gAnonPerRaw);
  if (gPeakRssMib && gRawMib) {
    std::printf("peak RSS of the process %.0f MiB / page JSON %.0f MiB = %.2f (goal <= 1.0)\n", *gPeakRssMib,
                *gRawMib, *gPeakRssMib / *gRawMib);
  }
  // The goals at scale: three times the messages in at most 3.3x the time and 3.3x the peak memory.
  if (gScaleSeconds && gFirstHomeSeconds) {
    std::printf("bundle of %lld messages %.3f s / of %lld messages %.3f s = %.2f (goal <= 3.3; the fastest builds of "
                "each, taking turns)\n",
                static_cast<long long>(gScaleCount), *gScaleSeconds, static_cast<long long>(gMessageCount),
                *gFirstHomeSeconds, *gScaleSeconds / *gFirstHomeSeconds);
  }
  if (gScalePeakRssMib && gPeakRssMib) {
    std::printf("peak RSS with %lld messages %.0f MiB / with %lld messages %.0f MiB = %.2f (goal <= 3.3)\n",
                static_cast<long long>(gScaleCount), *gScalePeakRssMib, static_cast<long long>(gMessageCount),
                *gPeakRssMib, *gScalePeakRssMib / *gPeakRssMib);
  }
  for (const BadInputRun& run : gBadInputRuns) {
    std::printf("bad input %-13s %.1f s, peak RSS %.0f MiB", run.what.c_str(), run.seconds, run.peak_rss_mib);
    if (run.raw_mib > 0) std::printf(" / page JSON %.0f MiB = %.2f", run.raw_mib, run.peak_rss_mib / run.raw_mib);
    if (run.text_mib > 0) std::printf(" / huge text %.0f MiB = %.2f", run.text_mib, run.peak_rss_mib / run.text_mib);
    std::printf(": %s\n", run.outcome.c_str());
    for (const StepMemory& step : run.steps) {
      std::printf("  %-16s peak RSS %7.0f, peak anonymous %7.0f, at its end %7.0f MiB\n", step.phase.c_str(),
                  step.peak_rss_mib, step.peak_anon_mib, step.end_anon_mib);
    }
  }
  if (!gStepMemory.empty()) {
    std::printf("memory by step of the all-cores build (MiB): peak RSS and peak anonymous memory during the "
                "step; at its end: anonymous memory, of it the chunk pool (record lists), heap in use, heap free\n");
    for (const StepMemory& step : gStepMemory) {
      std::printf("  %-16s %7.0f %7.0f   %7.0f %7.0f %7.0f %7.0f\n", step.phase.c_str(), step.peak_rss_mib,
                  step.peak_anon_mib, step.end_anon_mib, step.chunk_pool_mib, step.heap_used_mib, step.heap_free_mib);
    }
  }
  benchmark::Shutdown();
  return 0;
}
