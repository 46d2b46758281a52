/*
 * Converts the coordinator's optional summary to a QVariant and mirrors it into a QObject property
 * through that conversion.
 */
#include "message_stats_summary_object.h"

#include <QtCore/QVariantMap>

#include "onboarding/onboarding_object_mirror.h"

namespace pandrel::screens {

QVariant messageStatsSummaryValue(const std::optional<onboarding::OnboardingMessageStatsSummary>& summary) {
  if (!summary) return {};
  QVariantMap value;
  value.insert(QStringLiteral("success"), summary->success);
  // Tests presence, not emptiness: a message of "" still adds the key, so the step shows an empty
  // sentence, not its fallback.
  if (summary->errorMessage) value.insert(QStringLiteral("errorMessage"), onboarding::qtText(*summary->errorMessage));
  return value;
}

// subscription_ is declared last, so it starts after coordinator_ and summary_ exist and ends
// before they go.
MessageStatsSummaryObject::MessageStatsSummaryObject(std::shared_ptr<onboarding::OnboardingCoordinator> coordinator,
                                                     QObject* parent)
    : QObject(parent),
      coordinator_(std::move(coordinator)),
      subscription_(onboarding::mirror(this, coordinator_->messageStatsSummary(), &MessageStatsSummaryObject::summary_,
                                       &MessageStatsSummaryObject::summaryChanged, &messageStatsSummaryValue)) {}

}  // namespace pandrel::screens
