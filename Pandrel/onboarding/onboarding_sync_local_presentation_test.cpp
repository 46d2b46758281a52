/*
 * Checks the presentation and the error sentences against tables of literal expected values. Each
 * store state is shown both as a first sync and as a resync, where only the bar may differ. Each
 * error text is converted twice, to show that a converted message passes through unchanged.
 */
#include "onboarding/onboarding_sync_local_presentation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pandrel::onboarding {
namespace {

using syncrun::SyncUploadStage;
using syncrun::SyncUploadStageKind;
using syncrun::SyncUploadTelemetrySnapshot;
using sync::OnboardingSyncRunPhase;
using sync::OnboardingSyncRunStatus;

constexpr auto kCreated = OnboardingSyncRunStatus::created;
constexpr auto kUploading = OnboardingSyncRunStatus::uploading;
constexpr auto kPreparing = OnboardingSyncRunPhase::preparingMessages;
constexpr auto kUploadingSecurely = OnboardingSyncRunPhase::uploadingSecurely;

// Sets just the two counts the presentation reads; the rest of the record keeps its defaults.
sync::ChunkProgress partCount(std::int64_t uploaded, std::int64_t total) {
  sync::ChunkProgress progress;
  progress.uploaded = uploaded;
  progress.total = total;
  return progress;
}

SyncUploadTelemetrySnapshot byteCount(std::int64_t uploaded, std::int64_t total) {
  SyncUploadTelemetrySnapshot telemetry;
  telemetry.uploadedBytes = uploaded;
  telemetry.totalBytes = total;
  return telemetry;
}

TEST(OnboardingSyncLocalPresentation, StoreStatesInBothModes) {
  struct Case {
    std::string name;
    OnboardingSyncLocalInputs inputs;
    std::string status;
    std::optional<std::string> detail;
    // The expected bar position in each mode; the other expectations hold for both.
    double firstSync;
    double resync;
    OnboardingSyncRunStatus remoteStatus;
    OnboardingSyncRunPhase remotePhase;
  };
  const SyncUploadStage checking{SyncUploadStageKind::presigning, 0, 1, "Checking sync state"};
  // The numbers in the stage do not reach the screen while uploading. The part text comes from the
  // chunk progress, which is why the same stage appears below with 5/10 and with 3/12.
  const SyncUploadStage uploading{SyncUploadStageKind::uploading, 2, 12, std::nullopt};
  const SyncUploadStage committing{SyncUploadStageKind::committing, 0, 1, std::nullopt};
  // The bar values follow from band start plus span times fraction. Parts 2/5 while preparing give
  // 0.08 + 0.14 * 0.4 = 0.136 for a first sync and 0.15 * 0.4 = 0.06 for a resync. For 12.5 MB of
  // 48 MB the byte fraction, about 0.26, beats the 0.25 of parts 3/12.
  const std::vector<Case> cases = {
      {"empty store", {}, "Building your encrypted sync", "Preparing this Mac's first sync for iPhone.", 0.08, 0.0,
       kCreated, kPreparing},
      {"checking with parts 2/5", {checking, std::nullopt, partCount(2, 5)}, "Building your encrypted sync",
       "Checking sync state \u00B7 Part 2/5", 0.136, 0.06, kCreated, kPreparing},
      {"no part total but 3 uploaded", {std::nullopt, std::nullopt, partCount(3, 0)}, "Building your encrypted sync",
       "Preparing this Mac's first sync for iPhone.", 0.22, 0.15, kCreated, kPreparing},
      {"figures without bytes", {std::nullopt, byteCount(0, 0), std::nullopt}, "Uploading securely", std::nullopt, 0.22,
       0.15, kUploading, kUploadingSecurely},
      {"committing at 10 %", {committing, byteCount(10, 100), std::nullopt}, "Finalizing secure upload",
       "Almost done on this Mac.", 0.70, 0.96, kUploading, kUploadingSecurely},
      {"bytes 0.3 and parts 0.5", {uploading, byteCount(30, 100), partCount(5, 10)}, "Uploading securely",
       "Part 5/10 \u00B7 30 bytes of 100 bytes uploaded", 0.45, 0.55, kUploading, kUploadingSecurely},
      {"part 3 of 12 and 12.5 MB of 48 MB", {uploading, byteCount(12'500'000, 48'000'000), partCount(3, 12)},
       "Uploading securely", "Part 3/12 \u00B7 12.5 MB of 48 MB uploaded", 0.22 + 0.46 * (12.5 / 48),
       0.15 + 0.80 * (12.5 / 48), kUploading, kUploadingSecurely},
      {"nothing of 28.2 MB uploaded yet", {std::nullopt, byteCount(0, 28'200'000), std::nullopt}, "Uploading securely",
       "Zero KB of 28.2 MB uploaded", 0.22, 0.15, kUploading, kUploadingSecurely},
      {"a negative part count", {uploading, std::nullopt, partCount(-4, 0)}, "Uploading securely",
       "Part 0/1", 0.22, 0.15, kUploading, kUploadingSecurely},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool isResync : {false, true}) {
      const OnboardingSyncLocalPresentation shown(c.inputs, isResync);
      EXPECT_EQ(shown.statusText, c.status);
      EXPECT_EQ(shown.detailText, c.detail);
      // Compared with a tolerance because these decimal fractions have no exact binary form and
      // the products round.
      EXPECT_NEAR(shown.progress, isResync ? c.resync : c.firstSync, 1e-12) << "resync " << isResync;
      EXPECT_EQ(shown.remoteStatus, c.remoteStatus);
      EXPECT_EQ(shown.remotePhase, c.remotePhase);
    }
  }
}

TEST(OnboardingSyncLocalPresentation, ByteFiguresAreClampedToAFullBar) {
  // Both measures overshoot, 900 of 100 bytes and 40 of 12 parts, so neither can hide a missing
  // clamp in the other. The bar must stop at the end of the upload band: 0.22 + 0.46 = 0.68 and
  // 0.15 + 0.80 = 0.95.
  const OnboardingSyncLocalInputs over{std::nullopt, byteCount(900, 100), partCount(40, 12)};
  EXPECT_DOUBLE_EQ(OnboardingSyncLocalPresentation(over, false).progress, 0.68);
  EXPECT_DOUBLE_EQ(OnboardingSyncLocalPresentation(over, true).progress, 0.95);
}

// Counts units, not bytes or code points. The family emoji below is five code points joined into
// one visible character, so 230 units are cut to 220 whole families.
std::string repeated(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(UserFacingSyncErrorMessage, Table) {
  const std::string expired(kSessionExpiredMessage);
  const std::string timedOut(kServerTimedOutMessage);
  // 219 letters and a combining sequence make 220 characters of 221 code points.
  const std::string exactly220 = repeated("a", 219) + "e\u0301";
  // Expected texts sit beside the raw ones. The blank case includes a no-break and an ideographic
  // space, which trimming by ASCII rules would leave behind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Check your connection."},
      {"   \n\t \u00A0\u3000 ", "Check your connection."},
      {"  upload refused \n", "upload refused"},
      {"Request failed: HTTP 410 Gone", expired},
      {"server said STATUS 410", expired},
      {"Onboarding Run Expired", expired},
      {"504 Gateway Timeout", timedOut},
      {"Gateway Time-out", timedOut},
      {"<!DOCTYPE html><html><body>Bad gateway</body></html>", timedOut},
      {"<HTML>oops</HTML>", timedOut},
      {"blocked by Cloudflare", timedOut},
      {"Error code 504", timedOut},
      // The first match wins: an expired run on an HTML page is an expired run.
      {"<html>HTTP 410</html>", expired},
      {exactly220, exactly220},
      // The cut never splits the combining sequence at its end.
      {exactly220 + "b", exactly220 + "\u2026"},
      // 300 characters with spaces at the cut: they go before the ellipsis.
      {repeated("x", 218) + "  " + repeated("y", 80), repeated("x", 218) + "\u2026"},
      {repeated("z", 10'000), repeated("z", 220) + "\u2026"},
      {repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 230),
       repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 220) + "\u2026"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& [raw, shown] : cases) {
    // Shortens the label of a failing case, as one input is 10,000 letters long. It cuts by bytes
    // and may split a character, which affects only the failure output.
    SCOPED_TRACE(raw.substr(0, 60));
    const std::string once = userFacingSyncErrorMessage(raw);
    EXPECT_EQ(once, shown);
    // This holds for the fixed sentences because none contains a marker: the expired one says
    // "session expired", not "run expired", and the time-out one avoids "gateway". Keep that in
    // mind when rewording them. A cut text of 220 letters plus the ellipsis is 221 characters, so
    // it is cut at the same place and gets its ellipsis back.
    EXPECT_EQ(userFacingSyncErrorMessage(once), once);
  }
}

}  // namespace
}  // namespace pandrel::onboarding
