// The coordinator's published statistics summary in the form the statistics step reads: a null
// QVariant while there is none, else a map of `success` (bool) and, when the engine gave one,
// `errorMessage` (string). The other fields reach the stamp cards in C++.
//
// Threads: the Qt thread that runs the coordinator's queue. The object keeps its coordinator alive and
// announces each change of the value with summaryChanged.
#pragma once

#include <memory>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QVariant>

#include "onboarding/onboarding_coordinator.h"
#include "runtime/subscription.h"

namespace pandrel::screens {

// The statistics step's value of `summary`.
QVariant messageStatsSummaryValue(const std::optional<onboarding::OnboardingMessageStatsSummary>& summary);

class MessageStatsSummaryObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant summary READ summary NOTIFY summaryChanged)

 public:
  explicit MessageStatsSummaryObject(std::shared_ptr<onboarding::OnboardingCoordinator> coordinator,
                                     QObject* parent = nullptr);

  QVariant summary() const { return summary_; }

 Q_SIGNALS:
  void summaryChanged();

 private:
  std::shared_ptr<onboarding::OnboardingCoordinator> coordinator_;
  QVariant summary_;
  runtime::Subscription subscription_;
};

}  // namespace pandrel::screens
