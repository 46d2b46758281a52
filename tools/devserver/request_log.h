// The stand-in's request log: every request outside /_control/, with its headers, the start of
// its body and how it was answered, for tests to read (GET /_control/requests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pandrel::devserver {

struct LoggedRequest {
  std::uint64_t id = 0;
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::vector<std::string>> headers;  // names lower-cased
  std::size_t bodySize = 0;
  std::string bodyStart;   // up to kLoggedBodyBytes of the body
  int status = 0;          // 0 while running, or when the connection was dropped
  std::string fault;       // the fault kind applied, if any
  // A scripted call's request message, binary-encoded as it arrived (scripted_calls.h).
  std::optional<std::string> message;
};

class RequestLog {
 public:
  static constexpr std::size_t kLoggedBodyBytes = 64 * 1024;
  static constexpr std::size_t kMaxEntries = 10000;

  // Records a request as it starts; returns its id.
  std::uint64_t add(LoggedRequest request);
  void finish(std::uint64_t id, int status, const std::string& fault);
  // The body of a request read as it arrived, once read (its size, and its start as kept).
  void setBody(std::uint64_t id, std::size_t size, std::string start);
  void setMessage(std::uint64_t id, std::string message);
  void clear();
  std::vector<LoggedRequest> entries() const;
  // {"requests": [{"id", "method", "path", "query", "headers": {name: [values]}, "bodySize",
  //   "bodyBase64", "status", "fault", and for scripted calls "messageBase64"}]}
  nlohmann::json toJSON() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> entries_;
  std::uint64_t nextID_ = 1;
};

}  // namespace pandrel::devserver
