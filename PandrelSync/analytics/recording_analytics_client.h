// Test support: an analytics client that records every call as one line of text, and behaves like a
// client in what the facade reads back (an anonymous id that reset() renews, a distinct id that
// identify() sets). Lines: "setup", "reset", "identify ID", "capture NAME {json}", "capture NAME
// {json} set={json} once={json}" (absent maps written as "-"), "register {json}", "unregister KEY",
// "set {json}", "session", "flag KEY send=true|false". Calls other than setup and flag reads made off
// `expectedQueue` are counted in offQueueCalls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics_client.h"
#include "runtime/queue.h"

namespace pandrel::analytics {

class RecordingAnalyticsClient final : public AnalyticsClient {
 public:
  explicit RecordingAnalyticsClient(const runtime::Queue* expectedQueue = nullptr) : expectedQueue_(expectedQueue) {}

  void setup(AnalyticsConfiguration configuration) override {
    {
      std::unique_lock lock(mutex_);
      setupStarted_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holdSetup_; });
    }
    std::lock_guard lock(mutex_);
    configurations.push_back(std::move(configuration));
    lines_.push_back("setup");
  }
  std::string distinctId() override {
    std::lock_guard lock(mutex_);
    checkQueue();
    return distinct_.value_or(anonymousLocked());
  }
  std::string anonymousId() override {
    std::lock_guard lock(mutex_);
    checkQueue();
    return anonymousLocked();
  }
  void reset() override {
    add("reset");
    std::lock_guard lock(mutex_);
    ++anonymousNumber_;
    distinct_.reset();
  }
  void identify(const std::string& distinctId) override {
    add("identify " + distinctId);
    std::lock_guard lock(mutex_);
    distinct_ = distinctId;
  }
  void capture(const std::string& event, const AnalyticsProperties& properties) override {
    add("capture " + event + " " + toJSON(properties).dump());
  }
  void capture(const std::string& event, const std::optional<AnalyticsProperties>& properties,
               const std::optional<AnalyticsProperties>& set,
               const std::optional<AnalyticsProperties>& setOnce) override {
    add("capture " + event + " " + text(properties) + " set=" + text(set) + " once=" + text(setOnce));
  }
  void registerProperties(const AnalyticsProperties& properties) override {
    add("register " + toJSON(properties).dump());
  }
  void unregister(const std::string& key) override { add("unregister " + key); }
  void setPersonProperties(const AnalyticsProperties& properties) override { add("set " + toJSON(properties).dump()); }
  void startSession() override { add("session"); }
  std::optional<AnalyticsValue> featureFlag(const std::string& key, bool send) override {
    std::lock_guard lock(mutex_);
    lines_.push_back("flag " + key + " send=" + (send ? "true" : "false"));
    const auto found = flags.find(key);
    if (found == flags.end()) return std::nullopt;
    return found->second;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  // Makes setup() wait until releaseSetup(); waitForSetupStarted() returns once a setup() waits.
  void holdSetup() {
    std::lock_guard lock(mutex_);
    holdSetup_ = true;
  }
  void waitForSetupStarted() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return setupStarted_; });
  }
  void releaseSetup() {
    std::lock_guard lock(mutex_);
    holdSetup_ = false;
    changed_.notify_all();
  }

  std::vector<AnalyticsConfiguration> configurations;  // guarded by the client's calls' order (tests)
  std::map<std::string, AnalyticsValue> flags;
  std::atomic<int> offQueueCalls{0};

 private:
  static std::string text(const std::optional<AnalyticsProperties>& properties) {
    return properties ? toJSON(*properties).dump() : "-";
  }
  std::string anonymousLocked() const { return "anon-" + std::to_string(anonymousNumber_); }
  void checkQueue() {
    if (expectedQueue_ != nullptr && !expectedQueue_->isCurrent()) ++offQueueCalls;
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    checkQueue();
    lines_.push_back(std::move(line));
  }

  const runtime::Queue* expectedQueue_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<std::string> distinct_;
  int anonymousNumber_ = 1;
  bool holdSetup_ = false;
  bool setupStarted_ = false;
};

}  // namespace pandrel::analytics
