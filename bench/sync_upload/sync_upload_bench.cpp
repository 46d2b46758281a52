// The executor's upload of 24 part files of 5 MiB to the stand-in service on loopback, against plain
// libcurl PUTs of the same files to URLs presigned the same way (6 at once, the signed headers,
// bodies read from the files), in one run of five alternating rounds. Prints each side's median throughput and the peak resident memory
// it added over what the process held when the round began (median), then the two ratios the goals name:
//   throughput: executor / reference (goal: 0.8 or more)
//   peak memory added: executor / reference (goal: 1.5 or less)
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "devserver_test_support.h"
#include "sync/upload_test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace pandrel;
using pandrel::syncrun::PreparedSnapshotPart;

// Each round moves 24 × 5 MiB = 120 MiB per side. The part size appears again as the literal
// 5242880 in startRequest, so the two must change together.
constexpr int kParts = 24;
constexpr std::size_t kPartBytes = 5 * 1024 * 1024;
// Sets both the reference's thread count and the executor's window, so the two sides stay
// comparable.
constexpr int kWindow = 6;

// Reads the kernel's own figure: substr(6) drops the "VmRSS:" label, and stol skips the padding
// and stops before the unit. Gives 0 if no such line is found.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples the resident size every 2 ms while alive; peak() is the largest reading minus the first.
class PeakSampler {
 public:
  // The thread starts inside the initializer list and uses the other members at once, so thread_
  // must stay the last one declared. Starting peak_ at base_ keeps the result from going negative.
  PeakSampler() : base_(residentKiB()), peak_(base_), thread_([this] {
    while (!stop_) {
      const long now = residentKiB();
      // A separate load and store is enough, because after construction only this thread writes
      // peak_.
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~PeakSampler() { finish(); }
  long finish() {
    // The exchange lets only the first call join, so the destructor may follow an explicit
    // finish(). Joining before peak_ is read makes the value final.
    if (!stop_.exchange(true)) thread_.join();
    return peak_ - base_;
  }

 private:
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string hexOf(const crypto::Sha256Digest& digest) { return crypto::to_hex(digest); }

struct Files {
  std::vector<PreparedSnapshotPart> parts;
  std::string payloadSha256;
  std::int64_t totalBytes = 0;
};

// Hashes each part on its own and feeds the same bytes, in part order, to one running hash for the
// whole payload. A single 5 MiB buffer is refilled for each part. Part numbers count from 1,
// sequences from 0.
Files writeFiles(const fs::path& dir) {
  Files files;
  crypto::Sha256 payload;
  std::vector<std::uint8_t> bytes(kPartBytes);
  for (int i = 0; i < kParts; ++i) {
    if (!crypto::random_bytes(bytes).ok()) throw std::runtime_error("no random bytes");
    const fs::path file = dir / ("part-" + std::to_string(i + 1) + ".bin");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    payload.update(bytes);
    PreparedSnapshotPart part;
    part.partNumber = i + 1;
    part.sequence = i;
    part.chunkId = "chunk-" + std::to_string(i + 1);
    part.ivBase64 = crypto::base64_encode(std::vector<std::uint8_t>(12, 1));
    part.authTagBase64 = crypto::base64_encode(std::vector<std::uint8_t>(16, 2));
    // Nothing is compressed here, so all three sizes are the same.
    part.compressedSize = static_cast<std::int64_t>(kPartBytes);
    part.originalSize = static_cast<std::int64_t>(kPartBytes);
    part.sizeBytes = static_cast<std::int64_t>(kPartBytes);
    part.sha256 = hexOf(crypto::sha256(bytes));
    part.fileURL = file;
    files.parts.push_back(part);
    files.totalBytes += static_cast<std::int64_t>(kPartBytes);
  }
  files.payloadSha256 = hexOf(payload.finish());
  return files;
}

sync::SyncV5SnapshotStartRequest startRequest(const std::string& snapshotId, const Files& files) {
  return sync::SyncV5SnapshotStartRequest(snapshotId, syncrun::testing::UploadTestServer::shared().userId(),
                                          sync::SyncV5SnapshotKind::full, 0, 1, files.totalBytes, files.payloadSha256,
                                          5242880, kParts, kParts, kParts);
}

// One PUT of a file with plain libcurl; true on 200.
bool curlPut(const std::string& url, const std::map<std::string, std::string>& headers, const fs::path& file,
             std::int64_t size) {
  // Every call has its own handle and closes it at the end, so no connection is reused between
  // parts.
  CURL* curl = curl_easy_init();
  FILE* in = std::fopen(file.c_str(), "rb");
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // An empty value removes the Expect header, which libcurl could otherwise add to a large upload
  // and then pause for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // With no read callback set, libcurl reads the body from this FILE* with fread.
  curl_easy_setopt(curl, CURLOPT_READDATA, in);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Swallows the response body, which would otherwise go to stdout. The plus turns the lambda into
  // the plain function pointer that a variadic call needs.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  std::fclose(in);
  curl_easy_cleanup(curl);
  // libcurl reports CURLE_OK for an HTTP error status too, so the status is checked as well.
  return code == CURLE_OK && status == 200;
}

// The reference: start and presign through the snapshot client, then 6 threads of plain PUTs.
double referenceSeconds(const Files& files, const std::string& snapshotId, long& peakKiB) {
  auto& server = syncrun::testing::UploadTestServer::shared();
  const auto client = server.client();
  const auto started = client.start(startRequest(snapshotId, files));
  std::vector<std::int64_t> numbers;
  std::vector<sync::SyncV5SnapshotPresignPart> bindings;
  for (const auto& part : files.parts) {
    numbers.push_back(part.partNumber);
    bindings.emplace_back(part.partNumber, part.sizeBytes, part.sha256);
  }
  // Created after the request lists, so their memory is part of the baseline, and before the
  // clock, so the first reading is not timed. Presigning is both timed and sampled.
  PeakSampler sampler;
  const auto begin = std::chrono::steady_clock::now();
  const auto presigned =
      client.presignParts(started.snapshotId(), sync::SyncV5SnapshotPresignPartsRequest(numbers, bindings));
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWindow; ++w) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker. Each of the 6 workers stops at its
      // first index of 24 or more, leaving next at 30.
      for (int i = next++; i < kParts; i = next++) {
        // The same index picks the URL and the file, so this relies on the reply keeping the order
        // of the request.
        const auto& signed_ = presigned.parts()[i];
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : signed_.uploadHeaders().value_or(sync::SyncV5UploadHeaders{})) headers[name] = value;
        // A failure only sets the flag; the throw waits until all workers are joined, since
        // destroying a joinable thread ends the program.
        if (!curlPut(signed_.uploadURL(), headers, files.parts[i].fileURL, files.parts[i].sizeBytes)) ok = false;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Taken before finish(), whose join may wait out a 2 ms sleep.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  peakKiB = sampler.finish();
  if (!ok) throw std::runtime_error("a reference PUT failed");
  return seconds;
}

// Building the executor stays outside the timing, while everything run() does counts.
double executorSeconds(const Files& files, const std::string& snapshotId, long& peakKiB) {
  auto& server = syncrun::testing::UploadTestServer::shared();
  const auto executor = server.executor(kWindow);
  PeakSampler sampler;
  const auto begin = std::chrono::steady_clock::now();
  const auto status = executor.run(startRequest(snapshotId, files), files.parts);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  peakKiB = sampler.finish();
  if (status != sync::SyncV5SnapshotStatus::active) throw std::runtime_error("the executor's snapshot is not active");
  return seconds;
}

}  // namespace

int main() {
  // Done while no worker threads exist, because global setup is not guaranteed to be thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  devserver::TemporaryFolder dir;
  const Files files = writeFiles(dir.path());
  const double mib = static_cast<double>(files.totalBytes) / (1024.0 * 1024.0);
  // Five rounds, the two sides alternating; the medians are compared (the machine may be shared).
  constexpr int kRounds = 5;
  std::vector<double> references, executors;
  std::vector<long> referencePeaks, executorPeaks;
  for (int round = 0; round < kRounds; ++round) {
    long peak = 0;
    references.push_back(referenceSeconds(files, "bench-reference-" + std::to_string(round), peak));
    referencePeaks.push_back(peak);
    executors.push_back(executorSeconds(files, "bench-executor-" + std::to_string(round), peak));
    executorPeaks.push_back(peak);
  }
  // Takes a copy, so the caller's list keeps its round order. With five values it picks index 2.
  const auto median = [](auto values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double reference = median(references), executor = median(executors);
  const long referencePeak = median(referencePeaks), executorPeak = median(executorPeaks);
  std::printf("reference (libcurl, %d at once): %.1f MiB in %.3f s = %.1f MiB/s, peak memory added %ld KiB\n", kWindow,
              mib, reference, mib / reference, referencePeak);
  std::printf("executor  (%d at once):          %.1f MiB in %.3f s = %.1f MiB/s, peak memory added %ld KiB\n", kWindow,
              mib, executor, mib / executor, executorPeak);
  // Both sides move the same bytes, so the throughput ratio is the inverse of the time ratio: 2.0
  // s against 2.5 s gives 0.80.
  std::printf("throughput ratio executor/reference: %.2f (goal >= 0.80)\n", reference / executor);
  // Raising both peaks to at least 1 KiB avoids dividing by zero when a round added nothing.
  std::printf("peak memory added ratio executor/reference: %.2f (goal <= 1.50)\n",
              static_cast<double>(std::max(executorPeak, 1L)) / static_cast<double>(std::max(referencePeak, 1L)));
  // The goals are only printed; missing one does not change the exit code.
  return 0;
}
