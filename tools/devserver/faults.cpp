/*
 * Turns fault rules from JSON into Fault values and back, and keeps the table from which requests
 * draw them. Fault::fromJSON checks a rule completely before FaultTable::add stores it; take()
 * then hands out a copy and counts the use. A delay is carried out by wait(), which needs the
 * generation that take() reported, so that a clear() in between is noticed. One mutex guards the
 * rules, the generation and the stop flag, and both clear() and stop() wake the waiting threads.
 */
#include "faults.h"

namespace pandrel::devserver {
namespace {

// Serves both directions: fromJSON looks a name up, toJSON searches for the value. A kind added to
// the enum needs an entry here, or it can neither be read nor named.
const std::map<std::string, Fault::Kind>& kindNames() {
  static const std::map<std::string, Fault::Kind> names = {
      {"status", Fault::Kind::status}, {"connectError", Fault::Kind::connectError}, {"delay", Fault::Kind::delay},
      {"drop", Fault::Kind::drop},     {"dropMidBody", Fault::Kind::dropMidBody},
      {"dropRequestBody", Fault::Kind::dropRequestBody}};
  return names;
}

// Absent and null both give the fallback. The library's type errors become std::invalid_argument,
// the one exception that fromJSON promises.
template <typename T>
T field(const nlohmann::json& json, const char* name, T fallback) {
  const auto it = json.find(name);
  if (it == json.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument(std::string("fault field \"") + name + "\" has the wrong type");
  }
}

// Whether `text` matches `pattern` whole, each "*" of the pattern standing for any run of characters:
// the last "*" seen is moved on one character at a time when the rest fails to match.
bool globMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;
  std::size_t starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      p = *star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool Fault::matches(std::string_view requestPath) const { return globMatches(path, requestPath); }

Fault Fault::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault fault;
  const std::string kind = field<std::string>(json, "kind", "");
  const auto named = kindNames().find(kind);
  if (named == kindNames().end()) {
    throw std::invalid_argument("fault kind must be status, connectError, delay, drop, dropMidBody or dropRequestBody");
  }
  fault.kind = named->second;
  fault.path = field<std::string>(json, "path", "*");
  if (fault.path.empty() || (fault.path != "*" && fault.path.front() != '/')) {
    throw std::invalid_argument("fault path must be \"*\" or start with \"/\"");
  }
  // A null count means the same as none: `remaining` stays unset and the rule lasts until cleared.
  if (json.contains("count") && !json["count"].is_null()) {
    const int count = field<int>(json, "count", 0);
    if (count <= 0) throw std::invalid_argument("fault count must be positive");
    fault.remaining = count;
  }
  fault.statusGiven = json.contains("status");
  // For a connectError, 0 stands for "use the code's own status". It passes the range check below
  // because that check looks only at a status that was given.
  fault.status = field<int>(json, "status", fault.kind == Kind::connectError ? 0 : 500);
  if (fault.statusGiven && (fault.status < 100 || fault.status > 599)) {
    throw std::invalid_argument("fault status must be an HTTP status");
  }
  fault.body = field<std::string>(json, "body", "");
  fault.contentType = field<std::string>(json, "contentType", "text/plain");
  if (json.contains("headers")) {
    if (!json["headers"].is_object()) throw std::invalid_argument("fault headers must be an object");
    for (const auto& [name, value] : json["headers"].items()) {
      if (!value.is_string()) throw std::invalid_argument("fault header values must be strings");
      fault.headers[name] = value.get<std::string>();
    }
  }
  if (fault.kind == Kind::connectError) {
    const auto code = rpc::codeFromName(field<std::string>(json, "code", "unavailable"));
    if (!code || *code == rpc::Code::ok) throw std::invalid_argument("fault code must be a Connect error code");
    fault.code = *code;
  }
  fault.message = field<std::string>(json, "message", "");
  fault.reason = field<int>(json, "reason", 0);
  if (json.contains("detail")) fault.detail = field<std::string>(json, "detail", "");
  const int delayMs = field<int>(json, "delayMs", 0);
  if (delayMs < 0) throw std::invalid_argument("fault delayMs must not be negative");
  fault.delay = std::chrono::milliseconds(delayMs);
  if (json.contains("afterBytes") && !json["afterBytes"].is_null()) {
    // Read as a signed number so that -1 is rejected here instead of becoming a huge unsigned
    // count. Zero is accepted.
    const std::int64_t afterBytes = field<std::int64_t>(json, "afterBytes", 0);
    if (afterBytes < 0) throw std::invalid_argument("fault afterBytes must not be negative");
    fault.afterBytes = static_cast<std::uint64_t>(afterBytes);
  }
  return fault;
}

nlohmann::json Fault::toJSON() const {
  std::string kindName;
  for (const auto& [name, value] : kindNames()) {
    if (value == kind) kindName = name;
  }
  nlohmann::json json = {{"kind", kindName}, {"path", path}};
  // A rule without a limit shows an explicit null count, which fromJSON reads back as no limit.
  json["count"] = remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr);
  switch (kind) {
    case Kind::status:
      json["status"] = status;
      json["body"] = body;
      json["headers"] = headers;
      break;
    case Kind::connectError:
      json["code"] = std::string(rpc::codeName(code));
      json["message"] = message;
      json["reason"] = reason;
      if (statusGiven) json["status"] = status;
      break;
    case Kind::delay:
      json["delayMs"] = delay.count();
      break;
    case Kind::dropRequestBody:
      json["afterBytes"] = afterBytes ? nlohmann::json(*afterBytes) : nlohmann::json(nullptr);
      break;
    case Kind::drop:
    case Kind::dropMidBody:
      break;
  }
  return json;
}

void FaultTable::add(Fault fault) {
  std::lock_guard lock(mutex_);
  // Appending keeps the vector in order of age, which take() relies on to find the oldest match.
  rules_.push_back(std::move(fault));
}

void FaultTable::clear(const std::optional<std::string>& path) {
  {
    std::lock_guard lock(mutex_);
    if (path) {
      std::erase_if(rules_, [&](const Fault& f) { return f.path == *path; });
    } else {
      rules_.clear();
    }
    // Bumped whichever rules were removed, so clearing one path also ends the delays in progress
    // on other paths.
    ++generation_;
  }
  wake_.notify_all();
}

std::vector<Fault> FaultTable::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

std::optional<Fault> FaultTable::take(const std::string& path, std::uint64_t* takenAt) {
  std::lock_guard lock(mutex_);
  // Read under the same lock as the search, so a later clear() is sure to show as a different
  // generation in wait().
  if (takenAt != nullptr) *takenAt = generation_;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->matches(path)) continue;
    Fault applied = *it;
    // With a count of 2, the first take leaves 1 and the second reaches 0 and erases the rule. The
    // copy is made beforehand because erasing invalidates the iterator.
    if (it->remaining && --*it->remaining <= 0) rules_.erase(it);
    return applied;
  }
  return std::nullopt;
}

bool FaultTable::wait(std::chrono::milliseconds delay, std::uint64_t takenAt) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a clear or stop that came first ends the wait at
  // once.
  wake_.wait_for(lock, delay, [&] { return stopped_ || generation_ != takenAt; });
  return !stopped_;
}

void FaultTable::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a thread about to sleep in wait() cannot miss it. Nothing resets
    // it, so later waits return false immediately.
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace pandrel::devserver
