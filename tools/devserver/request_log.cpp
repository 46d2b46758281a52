/*
 * Keeps a bounded, mutex-guarded list of requests and renders it as JSON. add() returns an id, and
 * finish(), setBody() and setMessage() use it to fill in what becomes known later. An id whose
 * entry has been evicted or cleared is ignored.
 */
#include "request_log.h"

#include "crypto/encoding.h"

namespace pandrel::devserver {

std::uint64_t RequestLog::add(LoggedRequest request) {
  std::lock_guard lock(mutex_);
  // Ids keep counting across clear(), so a request still running then cannot update a newer entry.
  request.id = nextID_++;
  if (request.bodyStart.size() > kLoggedBodyBytes) request.bodyStart.resize(kLoggedBodyBytes);
  entries_.push_back(std::move(request));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
  return entries_.back().id;
}

void RequestLog::finish(std::uint64_t id, int status, const std::string& fault) {
  std::lock_guard lock(mutex_);
  // Searches from the newest end, where a request that is still running is likely to be.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id == id) {
      it->status = status;
      it->fault = fault;
      return;
    }
  }
}

void RequestLog::setBody(std::uint64_t id, std::size_t size, std::string start) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id == id) {
      it->bodySize = size;
      // Stored as given: unlike add(), this does not cut the text to kLoggedBodyBytes, so the
      // caller must.
      it->bodyStart = std::move(start);
      return;
    }
  }
}

void RequestLog::setMessage(std::uint64_t id, std::string message) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id == id) {
      it->message = std::move(message);
      return;
    }
  }
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

nlohmann::json RequestLog::toJSON() const {
  nlohmann::json list = nlohmann::json::array();
  // entries() locks and returns a copy, so the encoding runs without the lock. Taking the mutex
  // here as well would deadlock.
  for (const LoggedRequest& entry : entries()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry.bodyStart.data());
    list.push_back({{"id", entry.id},
                    {"method", entry.method},
                    {"path", entry.path},
                    {"query", entry.query},
                    {"headers", entry.headers},
                    {"bodySize", entry.bodySize},
                    {"bodyBase64", crypto::base64_encode({bytes, entry.bodyStart.size()})},
                    {"status", entry.status},
                    {"fault", entry.fault}});
    if (entry.message) {
      const auto* messageBytes = reinterpret_cast<const std::uint8_t*>(entry.message->data());
      list.back()["messageBase64"] = crypto::base64_encode({messageBytes, entry.message->size()});
    }
  }
  return {{"requests", list}};
}

}  // namespace pandrel::devserver
