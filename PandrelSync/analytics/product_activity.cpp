/*
 * Files user activity as journey events behind a sign-in check. The free record() stamps a single
 * event with the current time, while begin() captures a session and an id that the caller keeps,
 * and the operation's own record() reuses both for follow-ups.
 */
#include "analytics/product_activity.h"

#include <exception>
#include <vector>

#include "core/keychain_helper.h"
#include "journeys/journey_journal.h"
#include "runtime/main_queue.h"

namespace pandrel::analytics {

namespace {

// Whether the keychain names a signed-in user; any failure counts as signed out.
bool signedIn() {
  // Only whether loadString throws matters here; the loaded id is discarded.
  try {
    (void)KeychainHelper::loadString("user-id");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void ProductActivityOperation::record(ProductActivityEvent event,
                                      journeys::OnboardingJourneyReporter& journeys) const {
  // An operation begun without a session turns follow-ups into no-ops, so callers need not test
  // for it. Sign-in is not checked again, so a later sign-out does not stop them here.
  if (!context) return;
  journeys.recordCaptured(std::string(rawValue(event)), *context, operationId, details);
}

namespace ProductActivity {

void record(ProductActivityEvent event, const journeys::JourneyEventDetails& details,
            journeys::OnboardingJourneyReporter& journeys) {
  if (!signedIn()) return;
  journeys.recordEntries({journeys::JourneyOperationHistory::Entry{
      std::string(rawValue(event)), runtime::mainQueue().clock().date(), details, std::nullopt}});
}

ProductActivityOperation begin(ProductActivityEvent event, const journeys::JourneyEventDetails& details,
                               journeys::OnboardingJourneyReporter& journeys) {
  // Built before the sign-in check so that even an operation that records nothing returns with an
  // id and its details.
  ProductActivityOperation operation{std::nullopt, journeys::journal_format::newIdentifier(), details};
  if (!signedIn()) return operation;
  operation.context = journeys.captureSession();
  if (operation.context) {
    // Uses the id the caller gets back: shareTapped recorded here and a later shareCompleted share
    // one operationId.
    journeys.recordCaptured(std::string(rawValue(event)), *operation.context, operation.operationId, details);
  }
  return operation;
}

std::optional<std::string> requestSession(journeys::OnboardingJourneyReporter& journeys) {
  // Checked first, so no session is captured for a signed-out user.
  if (!signedIn()) return std::nullopt;
  const std::optional<journeys::JourneySessionContext> context = journeys.captureSession();
  if (!context) return std::nullopt;
  return context->sessionId;
}

}  // namespace ProductActivity

}  // namespace pandrel::analytics
