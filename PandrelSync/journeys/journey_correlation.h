// Correlation of journey events: which journey session, and which operation (sync run) within it,
// an event belongs to.
//
// - JourneySessionContext: the identity of one journey session (source, session, account, device).
// - JourneyOperationContext: two task-local values, the operation id and the session context. A
//   sync run binds them around its body; everything it runs or spawns reads them, detached tasks
//   do not (runtime/task_context.h).
// - JourneyCorrelation: the one process-wide, lock-guarded copy of the session context that the
//   journey reporter publishes, for code outside any operation.
// - JourneyDeviceMetadata: the program and machine every journey session and event describes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/json_coding.h"
#include "runtime/task_context.h"

namespace pandrel::journeys {

struct JourneySessionContext {
  std::string sourceId;
  std::string sessionId;
  std::optional<std::string> accountId;
  std::optional<std::string> deviceId;
  friend bool operator==(const JourneySessionContext&, const JourneySessionContext&) = default;
};

class JourneyOperationContext {
 public:
  JourneyOperationContext() = delete;

  // The values bound in the calling task, or none.
  static std::optional<std::string> operationId() { return operationIdKey().get(); }
  static std::optional<JourneySessionContext> session() { return sessionKey().get(); }

  // Runs `body` with the value bound (none hides an outer binding); its result or exception passes
  // through and the earlier binding returns when it ends.
  template <typename F>
  static decltype(auto) withOperationId(std::optional<std::string> id, F&& body) {
    return operationIdKey().withValue(std::move(id), std::forward<F>(body));
  }
  template <typename F>
  static decltype(auto) withSession(std::optional<JourneySessionContext> context, F&& body) {
    return sessionKey().withValue(std::move(context), std::forward<F>(body));
  }

 private:
  // The binding keys, each made once on first use.
  static const runtime::TaskLocal<std::string>& operationIdKey();
  static const runtime::TaskLocal<JourneySessionContext>& sessionKey();
};

class JourneyCorrelation {
 public:
  // The one instance, made on first use and never released.
  static JourneyCorrelation& shared();

  std::optional<JourneySessionContext> current() const;
  void update(std::optional<JourneySessionContext> context);

  // The journey session id a report should carry: the session bound in the calling task when there
  // is one; outside a run, the published session's id, but only for a report that names no run
  // (a report naming a run outside that run's task gets none).
  std::optional<std::string> reportSessionId(const std::optional<std::string>& runId) const;

 private:
  JourneyCorrelation() = default;
  mutable std::mutex lock_;
  std::optional<JourneySessionContext> value_;
};

struct JourneyDeviceMetadata {
  std::string appVersion;  // at most 32 characters
  std::string appBuild;    // at most 32 characters
  std::string osVersion;
  std::string model;  // at most 64 characters
  std::string architecture;
  std::string channel;  // "nightly", "alpha", "beta", "stable" or "release"
  bool simulator = false;

  // The running program and machine, gathered now; never fails. Version and build come from the
  // executable's Info.plist, OS version and model from core/device_facts.h, the channel from the
  // update feed address in "PANDREL_UPDATE_FEED_URL" (none: "release").
  static JourneyDeviceMetadata current();

  // Keeps only single-code-point ASCII letters, digits and , . _ - (whole characters: CR LF and
  // accented letters go), then the first `limit` of them; nothing kept or no input: "unknown".
  static std::string sanitize(const std::optional<std::string>& text, std::size_t limit);

  // The first of "nightly", "alpha", "beta", "stable" found (case-sensitive) in the feed address,
  // else "release".
  static std::string channelFor(const std::string& feedAddress);

  // The build target's processor architecture.
  static std::string buildArchitecture();

  // {"appVersion", "appBuild", "osVersion", "model", "architecture", "channel", "simulator"}, all
  // written and all required.
  static JourneyDeviceMetadata decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

  friend bool operator==(const JourneyDeviceMetadata&, const JourneyDeviceMetadata&) = default;
};

}  // namespace pandrel::journeys
