// Fault injection: rules that make the stand-in answer a path (or every path) badly, for the next N
// requests or until cleared. A rule is set from JSON, by the "--fault" flag or by
// POST /_control/faults:
//   {"path": "/pandrel.devices.v1.DeviceService/ListDevices" | "*", "count": 2,   (absent: until cleared)
//    "kind": "status",       "status": 503, "body": "...", "contentType": "text/plain",
//                            "headers": {"Retry-After": "1"}
//    "kind": "connectError", "code": "permission_denied", "message": "...", "reason": 10,
//                            "detail": "...", "status": 403  (absent: the code's own status)
//    "kind": "delay",        "delayMs": 200   (then the request is served as usual)
//    "kind": "drop"          (the connection is closed before any byte of the reply)
//    "kind": "dropMidBody"}  (the reply's head and half its body, then the connection is closed)
//    "kind": "dropRequestBody", "afterBytes": 1000}  (storage PUTs, whose body is read as it arrives:
//                            the connection is closed once that many body bytes, by default half the
//                            announced length, have arrived; nothing is answered)
// A rule's path is "*" (every path), an exact path, or a pattern in which each "*" stands for any
// run of characters, "/" included: "/_storage/snapshots/*" matches every snapshot part PUT,
// "/_storage/*/part-3" part 3 of any snapshot (not part 30).
// The oldest matching rule with requests left applies; rules compete by age, whatever their paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/rpc.h"

namespace pandrel::devserver {

struct Fault {
  enum class Kind { status, connectError, delay, drop, dropMidBody, dropRequestBody };
  Kind kind = Kind::status;
  std::string path = "*";
  std::optional<int> remaining;  // none: until cleared

  int status = 500;                // status, and connectError when set explicitly
  bool statusGiven = false;
  std::string body;
  std::string contentType = "text/plain";
  std::map<std::string, std::string> headers;

  rpc::Code code = rpc::Code::unavailable;
  std::string message;
  int reason = 0;
  std::optional<std::string> detail;

  std::chrono::milliseconds delay{0};
  std::optional<std::uint64_t> afterBytes;  // dropRequestBody; none: half the body

  // Reads a rule; throws std::invalid_argument saying what is wrong.
  static Fault fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
  // Whether the rule applies to a request for `requestPath`.
  bool matches(std::string_view requestPath) const;
};

class FaultTable {
 public:
  void add(Fault fault);
  // Removes every rule, or the rules whose path is `path` as written (a pattern is removed by itself).
  void clear(const std::optional<std::string>& path = std::nullopt);
  std::vector<Fault> rules() const;

  // The rule that applies to this request, counted as used; none when no rule applies. With
  // `takenAt`, the table's state at that moment, for wait().
  std::optional<Fault> take(const std::string& path, std::uint64_t* takenAt = nullptr);

  // Waits `delay`, or less when the table is stopped (the server is stopping) or has been cleared
  // since `takenAt` (a clear between taking a delay and starting its wait ends it too). Returns
  // false when the wait was cut short by a stop.
  bool wait(std::chrono::milliseconds delay, std::uint64_t takenAt);
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Fault> rules_;
  std::uint64_t generation_ = 0;  // bumped by clear(), ends delays in progress
  bool stopped_ = false;
};

}  // namespace pandrel::devserver
