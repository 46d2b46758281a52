// A large generated Messages history for the benchmarks, written once into a cache folder under the
// build tree and reused by later runs, plus peak-memory readings for the process.
//
// The history: 400 contacts with a direct conversation each and 40 group conversations, and
// `message_count` messages over eight years spread over them unevenly (a few busy conversations, a
// long tail), about two in five sent by the user, with texts of 1 to 24 words from a 600-word
// vocabulary, some held only in the attributed body, tapbacks and the odd system row.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace pandrel::bench {

// Writes the history to `path` (replacing it). Deterministic for a given count.
void write_history_db(const std::filesystem::path& path, std::int64_t message_count);

// The cached history of `message_count` messages in the benchmark cache folder, written first when it
// is missing or was written by another version of the generator.
std::filesystem::path cached_history_db(std::int64_t message_count);

// The benchmark cache folder (under the build tree), created when missing.
std::filesystem::path bench_cache_dir();

// Peak resident memory: reset_peak_rss() starts a new measurement (Linux clear_refs), peak_rss_mib()
// reads the high-water mark since then and current_rss_mib() the resident size now.
void reset_peak_rss();
double peak_rss_mib();
double current_rss_mib();
// Anonymous resident memory (heap and other private memory, without mapped file pages) now.
double current_anon_mib();

// Samples the anonymous resident memory every 2 ms on a thread of its own from construction to
// stop(), keeping the largest value: the peak working memory of what runs meanwhile, which the
// resident high-water mark hides behind the database's memory-mapped pages.
class AnonPeakSampler {
 public:
  AnonPeakSampler();
  ~AnonPeakSampler();
  AnonPeakSampler(const AnonPeakSampler&) = delete;
  AnonPeakSampler& operator=(const AnonPeakSampler&) = delete;
  // Stops sampling and returns the peak in MiB.
  double stop();
  // The peak in MiB since construction or the last call, and a new peak starts from now.
  double take_peak();

 private:
  std::atomic<bool> running_{true};
  std::atomic<double> peak_{0};
  std::atomic<double> step_peak_{0};
  std::thread thread_;
};

}  // namespace pandrel::bench
