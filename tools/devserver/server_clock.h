// The stand-in service's idea of "now": the wall clock plus an offset that the control endpoint
// can move forward, so tests see tokens and pairing sessions expire without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pandrel::devserver {

class ServerClock {
 public:
  // Milliseconds since 1970-01-01 UTC.
  std::int64_t nowMs() const {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return wall + offsetMs_.load();
  }
  std::int64_t nowSeconds() const { return nowMs() / 1000; }
  // Moves "now" forward (a negative amount moves it back). Safe from any thread.
  void advance(std::chrono::milliseconds amount) { offsetMs_ += amount.count(); }

 private:
  std::atomic<std::int64_t> offsetMs_{0};
};

}  // namespace pandrel::devserver
