// The four stages of the onboarding the bottom progress strip shows: setting up the Mac, looking at
// the messages, setting up the iPhone, syncing. The raw values order them.
//
// QML names a phase by its raw value (QML enumerations must start with a capital letter, so the
// OnboardingProgressPhase singleton of Pandrel.Screens offers Mac, Messages, IPhone and Sync for
// 0 to 3, and the spoken names).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

enum class OnboardingProgressPhase : int {
  mac = 0,
  messages = 1,
  iPhone = 2,
  sync = 3,
};

// Every phase, in order.
inline constexpr std::array<OnboardingProgressPhase, 4> kAllOnboardingProgressPhases = {
    OnboardingProgressPhase::mac, OnboardingProgressPhase::messages, OnboardingProgressPhase::iPhone,
    OnboardingProgressPhase::sync};

constexpr int rawValue(OnboardingProgressPhase phase) { return static_cast<int>(phase); }

// The phase with `rawValue`; none outside 0 to 3.
std::optional<OnboardingProgressPhase> onboardingProgressPhase(int rawValue);

// The name assistive technology speaks for the phase ("Mac setup", "Messages", "iPhone setup", "Sync").
std::string_view spokenName(OnboardingProgressPhase phase);

class OnboardingProgressPhaseNames final : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(OnboardingProgressPhase)
  QML_SINGLETON
  Q_PROPERTY(QList<int> allCases READ allCases CONSTANT)

 public:
  enum Phase { Mac = 0, Messages = 1, IPhone = 2, Sync = 3 };
  Q_ENUM(Phase)

  explicit OnboardingProgressPhaseNames(QObject* parent = nullptr) : QObject(parent) {}

  // The raw values of every phase, in order.
  QList<int> allCases() const;
  // The spoken name of the phase with `rawValue`; empty for no phase.
  Q_INVOKABLE QString spokenName(int rawValue) const;
};

}  // namespace pandrel::screens
