// Benchmarks of the onboarding deck over a generated 1,000,000-message chat.db: the whole harvest, and
// its parts: the reader's one pass over the message table (reaction counts and destination caller
// ids), the 21 page queries after it, and curation of the harvested candidates.
//
// The database is written once to $PANDREL_BENCH_DIR (default: the system temporary folder) and reused;
// it is generated in a child process so that the generator's memory does not count toward the peak
// resident size reported here ("peak_rss_mb": the process's high-water mark after the runs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "api/onboarding/harvest.h"
#include "api/onboarding_tunnel_curation/selection.h"
#include "api/onboarding_tunnel_curation/text.h"
#include "api/onboarding_tunnel_curation/unicode_text.h"
#include "db/message/onboarding.h"
#include "db/util.h"
#include "deck_data.h"

namespace {

namespace fs = std::filesystem;
namespace curation = engine::api::onboarding_tunnel_curation;
constexpr std::int64_t kMessages = 1000000;
constexpr int kDataVersion = 2;  // bump when the generator changes

fs::path bench_dir() {
  const char* dir = std::getenv("PANDREL_BENCH_DIR");
  return fs::path(dir && *dir ? dir : fs::temp_directory_path().string()) / "pandrel-bench-deck";
}

fs::path chat_db() { return bench_dir() / ("chat-" + std::to_string(kMessages) + "-v" + std::to_string(kDataVersion) + ".db"); }
fs::path addressbook() { return bench_dir() / "AddressBook"; }

// Writes the data in a child process when it is not there yet.
void ensure_data() {
  if (fs::exists(chat_db()) && fs::exists(addressbook())) return;
  fs::create_directories(bench_dir());
  const pid_t child = fork();
  if (child == 0) {
    const fs::path partial = chat_db().string() + ".partial";
    pandrel::bench::write_deck_bench_chat_db(partial, kMessages);
    pandrel::bench::write_deck_bench_addressbook(addressbook());
    fs::rename(partial, chat_db());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A "kB" line of /proc/self/status in megabytes. RssFile counts mapped file pages (the libraries; a
// connection that maps the database adds the pages a scan touched, which the harvest's reading mode
// avoids); RssAnon the heap (freed small blocks mostly stay with the process, so it tracks the peak).
double status_mb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  double mb = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') mb = std::strtod(line + n + 1, nullptr) / 1024.0;
  std::fclose(f);
  return mb;
}

void memory_counters(benchmark::State& state) {
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["rss_anon_mb"] = status_mb("RssAnon");
  state.counters["rss_file_mb"] = status_mb("RssFile");
}

// The candidates the harvest would curate (without contacts and the birthday rule).
std::vector<curation::TunnelMessageCandidate> harvested_candidates() {
  auto connection = engine::db::util::open_read_only_connection(chat_db().string());
  if (!connection.ok()) std::abort();
  engine::db::util::use_single_pass_reading(**connection);
  std::vector<curation::TunnelMessageCandidate> out;
  std::int64_t largest = 0;
  std::unordered_set<std::string> seen;
  auto reader = engine::db::message::onboarding::TunnelPageReader::open(**connection, true);
  if (!reader.ok()) std::abort();
  for (int page = 0; page <= 20; ++page) {
    std::optional<std::int64_t> cursor;
    if (page > 0) cursor = engine::api::onboarding::probe_cursor(engine::api::onboarding::kProbeFractions[page - 1], largest);
    auto rows = reader->page(cursor, 512);
    if (!rows.ok()) std::abort();
    for (auto& row : *rows) {
      largest = std::max(largest, row.rowid);
      auto text = curation::prepare_candidate_text(curation::unicode::first_scalars(row.text, 320));
      if (!text || !seen.insert(row.message_guid).second) continue;
      out.push_back({row.message_guid, row.chat_guid, *text, row.chat_display_name, row.handle_id, std::nullopt,
                     row.sent_at_ms, row.reaction_count, row.haha_reaction_count, row.is_direct_conversation,
                     row.is_from_me});
    }
  }
  return out;
}

// The reader's pass alone, on a connection of its own read as the harvest reads it.
void BM_DeckMessagePass(benchmark::State& state) {
  ensure_data();
  for (auto _ : state) {
    auto connection = engine::db::util::open_read_only_connection(chat_db().string());
    engine::db::util::use_single_pass_reading(**connection);
    auto reader = engine::db::message::onboarding::TunnelPageReader::open(**connection, true, true);
    if (!reader.ok()) std::abort();
    state.counters["destinations"] = static_cast<double>(reader->destinations()->distinct.size());
  }
  memory_counters(state);
}

void BM_DeckPaging(benchmark::State& state) {
  ensure_data();
  for (auto _ : state) {
    auto connection = engine::db::util::open_read_only_connection(chat_db().string());
    engine::db::util::use_single_pass_reading(**connection);
    std::int64_t largest = 0;
    std::size_t rows = 0;
    // As the harvest reads them: one reader (one pass over the message table) for all 21 pages.
    auto reader = engine::db::message::onboarding::TunnelPageReader::open(**connection, true, true);
    for (int page = 0; page <= 20; ++page) {
      std::optional<std::int64_t> cursor;
      if (page > 0)
        cursor = engine::api::onboarding::probe_cursor(engine::api::onboarding::kProbeFractions[page - 1], largest);
      auto result = reader->page(cursor, 512);
      for (const auto& row : *result) largest = std::max(largest, row.rowid);
      rows += result->size();
    }
    state.counters["rows"] = static_cast<double>(rows);
  }
  memory_counters(state);
}

void BM_DeckCuration(benchmark::State& state) {
  ensure_data();
  const auto candidates = harvested_candidates();
  std::size_t deck = 0;
  for (auto _ : state) deck = curation::curate_messages(candidates, 2500, 18, 8).size();
  state.counters["candidates"] = static_cast<double>(candidates.size());
  state.counters["deck"] = static_cast<double>(deck);
  memory_counters(state);
}

// The whole entry, as the app calls it (the contact map is built on the first run and cached after).
void BM_DeckHarvest(benchmark::State& state) {
  ensure_data();
  std::size_t deck = 0;
  for (auto _ : state)
    deck = engine::api::onboarding::harvest_onboarding_tunnel_deck(chat_db().string(), addressbook().string(), 2500, 8)
               .size();
  state.counters["deck"] = static_cast<double>(deck);
  memory_counters(state);
}

BENCHMARK(BM_DeckHarvest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeckMessagePass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeckPaging)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeckCuration)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
