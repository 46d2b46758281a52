// ShortcutRunReport: one run of the message-import shortcut summarised for analytics: how it
// ended, its source and phase, lanes and windows, what it brought and how long it took, the
// device's thermal, power and charging conditions, the slowest queued work, the last hand-off, the
// reaction counts, the rows it left out, the language and where the application spent the run.
// The first five fields are fixed at construction; the rest start absent and are set by whoever
// observes the run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/analytics_event_vocabulary.h"
#include "analytics/analytics_properties.h"
#include "analytics/app_presence_span.h"
#include "analytics/shortcut_import.h"
#include "core/json_coding.h"

namespace pandrel::analytics {

// Pending and stranded reaction counts: "pending_reactions" and "stranded_reactions" wherever reported.
struct ShortcutPendingReactionCounts {
  std::int64_t pending = 0;
  std::int64_t stranded = 0;

  AnalyticsProperties analyticsProperties() const;
  friend bool operator==(const ShortcutPendingReactionCounts&, const ShortcutPendingReactionCounts&) = default;
};

class ShortcutRunReport {
 public:
  enum class End {
    complete, budget, stoodDown, stalled, cancelled, failed, messagesLocked, missedApp, outdated, beginRefused,
    linkRefused, yielded
  };
  enum class BeginRefusal { signInRequired, featurePaused };
  enum class QueuedWork { save, handOver, takeOver, publish, finishRun, optimize, rebuildSearch };
  enum class Handoff { window, chatLinks, runEnd };
  enum class Source { app, automation, beside };

  // The slowest piece of queued work; JSON {"kind": raw value, "milliseconds": n}, both required.
  struct SlowestWork {
    QueuedWork kind;
    std::int64_t milliseconds;

    static SlowestWork decode(const coding::JSONValueReader& reader);
    void encode(coding::JSONValueWriter& writer) const;
    friend bool operator==(const SlowestWork&, const SlowestWork&) = default;
  };

  using ShortcutImportPhase = ProductAnalyticsEventVocabulary::ShortcutImportPhase;
  using ThermalState = ProductAnalyticsEventVocabulary::ThermalState;

  ShortcutRunReport(End end, Source source, ShortcutImportPhase phase, std::int64_t lanes, std::int64_t windows)
      : end_(end), source_(source), phase_(phase), lanes_(lanes), windows_(windows) {}

  End end() const { return end_; }
  Source source() const { return source_; }
  ShortcutImportPhase phase() const { return phase_; }
  std::int64_t lanes() const { return lanes_; }
  std::int64_t windows() const { return windows_; }

  std::optional<BeginRefusal> beginRefusal;
  std::optional<std::int64_t> messages;
  std::optional<std::int64_t> durationS;
  std::optional<std::int64_t> finalQueryLimit;
  std::optional<std::int64_t> refusals;
  std::optional<std::int64_t> findTimeouts;
  std::optional<std::int64_t> staleCallbacks;
  std::optional<ThermalState> thermalStart;
  std::optional<ThermalState> thermalEnd;
  std::optional<bool> lowPower;
  std::optional<bool> chargingStart;
  std::optional<bool> chargingEnd;
  std::optional<std::int64_t> firstWindowMs;
  std::optional<std::int64_t> windowMsP50;
  std::optional<std::int64_t> windowMsMax;
  std::optional<std::int64_t> largestWindowRows;
  std::optional<SlowestWork> slowestWork;
  std::optional<Handoff> lastHandoff;
  std::optional<ShortcutPendingReactionCounts> pendingReactions;
  std::optional<ShortcutLeftOutRows> leftOutRows;
  std::optional<std::string> language;  // the locale's language code ("en")
  std::optional<bool> ownerKnown;
  std::optional<AppPresenceSpan> presence;

  // The five fixed keys always; every other field's keys when it is present, values as stored; the
  // reaction pair, the left-out rows and the presence span merged in by the replace rule.
  AnalyticsProperties analyticsProperties() const;

  friend bool operator==(const ShortcutRunReport&, const ShortcutRunReport&) = default;

 private:
  End end_;
  Source source_;
  ShortcutImportPhase phase_;
  std::int64_t lanes_;
  std::int64_t windows_;
};

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::ShortcutRunReport::End, "ShortcutRunReport.End", "complete", "budget", "stood_down",
                   "stalled", "cancelled", "failed", "messages_locked", "missed_app", "outdated", "begin_refused",
                   "link_refused", "yielded");
PANDREL_RAW_VALUES(analytics::ShortcutRunReport::BeginRefusal, "ShortcutRunReport.BeginRefusal", "sign_in_required",
                   "feature_paused");
PANDREL_RAW_VALUES(analytics::ShortcutRunReport::QueuedWork, "ShortcutRunReport.QueuedWork", "save", "hand_over",
                   "take_over", "publish", "finish_run", "optimize", "rebuild_search");
PANDREL_RAW_VALUES(analytics::ShortcutRunReport::Handoff, "ShortcutRunReport.Handoff", "window", "chat_links",
                   "run_end");
PANDREL_RAW_VALUES(analytics::ShortcutRunReport::Source, "ShortcutRunReport.Source", "app", "automation", "beside");
}  // namespace pandrel
