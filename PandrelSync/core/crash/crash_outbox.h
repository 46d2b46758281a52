// The crash reporter's outbox: one JSON file per event or transaction waiting to be sent.
//
// Files are named "<milliseconds since 1970, 16 digits>-<event id>.json", so their names sort in
// the order they were stored; each is written whole (a temporary file beside it, mode 0600, flushed,
// then renamed: runtime/atomic_file.h) into a folder of mode 0700, after removing the temporary files
// that processes killed mid-write left there. Sending POSTs the files oldest first and removes a file
// only when the service answers 2xx; any other answer or a failed exchange keeps it and ends the
// round (the next round starts again with it). A file that is not a JSON object with an event id
// (truncated, foreign) is logged and removed. Past `capacity` files the oldest are removed.
//
// Not safe for concurrent use: the reporter calls it under its own serialisation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crash/crash_dsn.h"
#include "runtime/clock.h"

namespace pandrel::connect {
class HTTPClient;
}

namespace pandrel::crash {

class CrashOutbox {
 public:
  static constexpr std::size_t kDefaultCapacity = 100;

  explicit CrashOutbox(std::filesystem::path folder, std::size_t capacity = kDefaultCapacity);

  // Stores the payload (it must hold an "event_id"); false, logged, when it cannot be written.
  bool store(const nlohmann::json& payload, runtime::Date storedAt);

  // The files waiting, oldest first.
  std::vector<std::filesystem::path> pending() const;

  struct SendResult {
    std::size_t sent = 0;
    std::size_t sentPerformanceRecords = 0;  // of `sent`: transactions (timings of a run), not events
    std::size_t dropped = 0;  // unreadable files removed
    bool failed = false;      // an answer other than 2xx, or no answer; the rest stays
  };
  SendResult send(const CrashDSN& dsn, connect::HTTPClient& client, std::stop_token stop = {});

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void trim();
  std::filesystem::path folder_;
  std::size_t capacity_;
};

}  // namespace pandrel::crash
