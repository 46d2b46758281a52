// What the onboarding sync screens show while this Mac builds and uploads its encrypted snapshot,
// computed from the sync progress store, and the sentence a raw sync error becomes for the user.
// Shared by the first-sync and the resync view models. Pure functions of their inputs; safe from
// any thread (the store itself is read on the main queue).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/chunk_progress.h"
#include "sync/onboarding_sync_run_client.h"
#include "sync/sync_progress_store.h"
#include "sync/sync_run_records.h"

namespace pandrel::onboarding {

// The three store values the presentation reads.
struct OnboardingSyncLocalInputs {
  std::optional<syncrun::SyncUploadStage> uploadStage;
  std::optional<syncrun::SyncUploadTelemetrySnapshot> uploadTelemetry;
  std::optional<sync::ChunkProgress> chunkProgress;

  // The store's current values (main queue).
  static OnboardingSyncLocalInputs of(const syncrun::SyncProgressStore& store);
};

struct OnboardingSyncLocalPresentation {
  std::string statusText;
  std::optional<std::string> detailText;
  double progress = 0;
  sync::OnboardingSyncRunStatus remoteStatus = sync::OnboardingSyncRunStatus::created;
  sync::OnboardingSyncRunPhase remotePhase = sync::OnboardingSyncRunPhase::preparingMessages;

  // The first sync's bar runs 0.08-0.22 while preparing, 0.22-0.68 while uploading and at least
  // 0.70 while committing; the resync's 0-0.15, 0.15-0.95 and at least 0.96.
  OnboardingSyncLocalPresentation(const OnboardingSyncLocalInputs& inputs, bool isResync);
  OnboardingSyncLocalPresentation(const syncrun::SyncProgressStore& store, bool isResync)
      : OnboardingSyncLocalPresentation(OnboardingSyncLocalInputs::of(store), isResync) {}

  // An upload (or commit) stage, or byte figures without a stage, is the upload phase.
  static bool isUploadPhase(const OnboardingSyncLocalInputs& inputs);
  static double uploadProgress(const OnboardingSyncLocalInputs& inputs, bool isResync);
  static double preparingProgress(const OnboardingSyncLocalInputs& inputs, bool isResync);
  // "Part 3/12 · 12.5 MB of 48 MB uploaded", either half alone, or none.
  static std::optional<std::string> uploadDetailText(const OnboardingSyncLocalInputs& inputs);
  // The stage's label (or the first-sync sentence without a stage), then " · Part u/t" when parts
  // are counted.
  static std::optional<std::string> preparingDetailText(const OnboardingSyncLocalInputs& inputs);

  friend bool operator==(const OnboardingSyncLocalPresentation&, const OnboardingSyncLocalPresentation&) = default;
};

// The sentence shown for a raw sync error: "Check your connection." for a blank text; the session
// expired sentence for "http 410", "status 410" or "run expired" in any letter case; the time-out
// sentence for an HTML page, a gateway time-out or Cloudflare; otherwise the text trimmed of
// white space, cut to 220 user-perceived characters (grapheme clusters, never inside one) plus "…"
// when it is longer. Invalid UTF-8 is read with U+FFFD in place of the bad bytes. Applying it to its
// own result changes nothing.
std::string userFacingSyncErrorMessage(std::string_view raw);

inline constexpr std::string_view kCheckConnectionMessage = "Check your connection.";
inline constexpr std::string_view kSessionExpiredMessage =
    "This sync session expired. Start a fresh sync from your Mac and try again.";
inline constexpr std::string_view kServerTimedOutMessage =
    "The server timed out while syncing. Your upload may still be running; check your connection and try again in "
    "a moment.";

}  // namespace pandrel::onboarding
