/*
 * Turns sync progress into the texts, bar position and run status to show, and raw error text into
 * a sentence for the user. For progress, isUploadPhase() picks one of two branches; each reduces
 * its counts to a fraction from 0 to 1 and places that in a band of the bar chosen by sync mode.
 * Error text is trimmed, searched in lower case for known markers, and shortened only when none
 * matches. Nothing is kept between calls.
 */
#include "onboarding/onboarding_sync_local_presentation.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/byte_count_text.h"

namespace pandrel::onboarding {
namespace {

using syncrun::SyncUploadStageKind;

// A base is where a band of the bar starts and a span is how far it reaches. In both tables
// preparing ends where uploading starts (0.08 + 0.14 = 0.22 and 0.0 + 0.15 = 0.15), and uploading
// ends below the committing floor (0.68 under 0.70, 0.95 under 0.96). Keep both relations when
// changing a number, or the bar jumps backwards between phases.
struct Constants {
  double preparingBase;
  double preparingSpan;
  double uploadBase;
  double uploadSpan;
  double committingFloor;
};
constexpr Constants kFirstSync{0.08, 0.14, 0.22, 0.46, 0.70};
constexpr Constants kResync{0.0, 0.15, 0.15, 0.80, 0.96};

const Constants& constants(bool isResync) { return isResync ? kResync : kFirstSync; }

double clampUnit(double value) { return std::clamp(value, 0.0, 1.0); }

// Parts done over parts in all; with no parts counted, complete once any part is done.
double partFraction(const sync::ChunkProgress& parts) {
  // The casts avoid integer division, which would give 0 until the last part. Clamping turns 40 of
  // 12 into 1 and a negative count into 0.
  if (parts.total >= 1) return clampUnit(static_cast<double>(parts.uploaded) / static_cast<double>(parts.total));
  return parts.uploaded >= 1 ? 1.0 : 0.0;
}

// The text without white space (Unicode White_Space, newlines included) at either end.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
  std::int32_t start = 0;
  std::int32_t end = text.length();
  while (start < end) {
    // Reads a whole code point, which may take two UTF-16 units; the start then advances by that
    // same length so it never lands inside a surrogate pair.
    const UChar32 c = text.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    start += U16_LENGTH(c);
  }
  // Stopping at start makes an entirely blank text come out empty.
  while (end > start) {
    const std::int32_t last = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(last))) break;
    end = last;
  }
  return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Where the first `count` grapheme clusters end, or none when the text has no more than `count`.
std::optional<std::int32_t> endOfFirstGraphemes(const icu::UnicodeString& text, std::int32_t count) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !graphemes) {
    // Without the break rules the code points are the best count there is.
    if (text.countChar32() <= count) return std::nullopt;
    return text.moveIndex32(0, count);
  }
  graphemes->setText(text);
  std::int32_t boundary = graphemes->first();
  for (std::int32_t i = 0; i < count; ++i) {
    boundary = graphemes->next();
    if (boundary == icu::BreakIterator::DONE) return std::nullopt;
  }
  // After the loop the boundary may be the very end of the text. One more step tells exactly
  // `count` clusters, which need no cut, from a longer text.
  if (graphemes->next() == icu::BreakIterator::DONE) return std::nullopt;
  return boundary;
}

}  // namespace

OnboardingSyncLocalInputs OnboardingSyncLocalInputs::of(const syncrun::SyncProgressStore& store) {
  return {store.uploadStage().get(), store.uploadTelemetry().get(), store.chunkProgress().get()};
}

OnboardingSyncLocalPresentation::OnboardingSyncLocalPresentation(const OnboardingSyncLocalInputs& inputs,
                                                                 bool isResync) {
  if (isUploadPhase(inputs)) {
    if (inputs.uploadStage && inputs.uploadStage->kind == SyncUploadStageKind::committing) {
      statusText = "Finalizing secure upload";
      detailText = "Almost done on this Mac.";
      // With the present tables the floor always decides: 10 of 100 bytes in a first sync gives
      // 0.22 + 0.46 * 0.1 = 0.266, and the bar shows 0.70.
      progress = std::max(uploadProgress(inputs, isResync), constants(isResync).committingFloor);
    } else {
      statusText = "Uploading securely";
      detailText = uploadDetailText(inputs);
      progress = uploadProgress(inputs, isResync);
    }
    remoteStatus = sync::OnboardingSyncRunStatus::uploading;
    remotePhase = sync::OnboardingSyncRunPhase::uploadingSecurely;
  } else {
    statusText = "Building your encrypted sync";
    detailText = preparingDetailText(inputs);
    progress = preparingProgress(inputs, isResync);
    remoteStatus = sync::OnboardingSyncRunStatus::created;
    remotePhase = sync::OnboardingSyncRunPhase::preparingMessages;
  }
}

bool OnboardingSyncLocalPresentation::isUploadPhase(const OnboardingSyncLocalInputs& inputs) {
  if (inputs.uploadStage) {
    const SyncUploadStageKind kind = inputs.uploadStage->kind;
    if (kind == SyncUploadStageKind::uploading || kind == SyncUploadStageKind::committing) return true;
  }
  // A stage of another kind does not settle the matter: telemetry alone is enough, even when its
  // byte total is 0.
  return inputs.uploadTelemetry.has_value();
}

double OnboardingSyncLocalPresentation::uploadProgress(const OnboardingSyncLocalInputs& inputs, bool isResync) {
  double fraction = 0;
  if (inputs.uploadTelemetry && inputs.uploadTelemetry->totalBytes >= 1) {
    fraction = clampUnit(static_cast<double>(inputs.uploadTelemetry->uploadedBytes) /
                         static_cast<double>(inputs.uploadTelemetry->totalBytes));
  }
  // The further of the two measures wins. Bytes at 0.3 and parts at 0.5 give 0.5, so a first sync
  // shows 0.22 + 0.46 * 0.5 = 0.45.
  if (inputs.chunkProgress) fraction = std::max(fraction, partFraction(*inputs.chunkProgress));
  const Constants& c = constants(isResync);
  return fraction > 0 ? c.uploadBase + c.uploadSpan * fraction : c.uploadBase;
}

double OnboardingSyncLocalPresentation::preparingProgress(const OnboardingSyncLocalInputs& inputs, bool isResync) {
  const Constants& c = constants(isResync);
  if (!inputs.chunkProgress) return c.preparingBase;
  return c.preparingBase + c.preparingSpan * partFraction(*inputs.chunkProgress);
}

std::optional<std::string> OnboardingSyncLocalPresentation::uploadDetailText(const OnboardingSyncLocalInputs& inputs) {
  std::optional<std::string> partText;
  if (inputs.chunkProgress) {
    // Raising the total to at least 1 avoids a "/0": -4 of 0 reads "Part 0/1".
    partText = "Part " + std::to_string(std::max<std::int64_t>(inputs.chunkProgress->uploaded, 0)) + "/" +
               std::to_string(std::max<std::int64_t>(inputs.chunkProgress->total, 1));
  }
  if (inputs.uploadTelemetry && inputs.uploadTelemetry->totalBytes > 0) {
    const std::string bytesText = core::fileStyleByteCount(inputs.uploadTelemetry->uploadedBytes) + " of " +
                                  core::fileStyleByteCount(inputs.uploadTelemetry->totalBytes) + " uploaded";
    return partText ? *partText + " \u00B7 " + bytesText : bytesText;
  }
  return partText;
}

std::optional<std::string> OnboardingSyncLocalPresentation::preparingDetailText(
    const OnboardingSyncLocalInputs& inputs) {
  std::string base =
      inputs.uploadStage ? inputs.uploadStage->displayLabel() : std::string("Preparing this Mac's first sync for iPhone.");
  // Unlike the upload text, an uncounted total drops the part suffix altogether. 3 uploaded of 0
  // shows only the sentence, although partFraction() counts it as complete.
  if (inputs.chunkProgress && inputs.chunkProgress->total > 0) {
    base += " \u00B7 Part " + std::to_string(std::max<std::int64_t>(inputs.chunkProgress->uploaded, 0)) + "/" +
            std::to_string(inputs.chunkProgress->total);
  }
  return base;
}

std::string userFacingSyncErrorMessage(std::string_view raw) {
  // ICU counts in 32-bit lengths; an error text never comes near that.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(raw.size(), INT32_MAX));
  const icu::UnicodeString text = trimmed(icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), length)));
  if (text.isEmpty()) return std::string(kCheckConnectionMessage);

  icu::UnicodeString lowered(text);
  const std::string lower = utf8(lowered.toLower(icu::Locale::getRoot()));
  const auto mentions = [&lower](std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; });
  };
  // Checked before the page markers, so an HTML page that reports a 410 counts as an expired
  // session. Every needle must be lower case to match.
  if (mentions({"http 410", "status 410", "run expired"})) return std::string(kSessionExpiredMessage);
  if (mentions({"<!doctype html", "<html", "cloudflare", "gateway time-out", "gateway timeout", "error code 504"})) {
    return std::string(kServerTimedOutMessage);
  }

  constexpr std::int32_t kMostCharacters = 220;
  const std::optional<std::int32_t> cut = endOfFirstGraphemes(text, kMostCharacters);
  if (!cut) return utf8(text);
  // The cut can fall just after spaces, so the kept part is trimmed again: 218 letters and two
  // spaces become 218 letters and the ellipsis.
  return utf8(trimmed(icu::UnicodeString(text, 0, *cut))) + "\u2026";
}

}  // namespace pandrel::onboarding
