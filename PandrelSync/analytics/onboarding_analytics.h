// The onboarding analytics vocabulary: the version of the onboarding events and the closed sets of
// values they carry (the step shown, the path chosen, the permission asked and its answer, the kind
// of button, the first import's progress, and where the onboarding was entered from). Raw values
// are the snake_case texts sent to the analytics service.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/raw_value_enum.h"

namespace pandrel::analytics {

struct OnboardingAnalytics {
  static constexpr std::int64_t version = 2;

  enum class Step {
    welcome, contacts, contactsBlocked, getShortcuts, introduceShortcut, addShortcut, turnOnAutomations,
    finishAutomation, startImport, shortcutDidNotStart, notificationAskBeforeImport, importing, shortcutsWaiting,
    importStopped, importFailed, resetShortcutPrivacy, messagesLocked, ready, journey, macSendLink, macInstall,
    firstSync, firstSyncWelcome, notificationAsk, finale
  };
  enum class Path { iphone, mac };
  enum class Permission { contacts, notifications };
  enum class PermissionResult { full, limited, denied, dismissed };
  enum class ButtonKind { primary, secondary, mac, keep, skip };
  enum class ImportPhase { started, paused, resumed, finished };
  enum class Context { onboarding, syncNow, addMac, phoneSync };

  // The foreground time spent on one step.
  struct StepTime {
    Step step;
    std::int64_t foregroundMs;
    friend bool operator==(const StepTime&, const StepTime&) = default;
  };
};

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::Step, "OnboardingAnalytics.Step", "welcome", "contacts",
                   "contacts_blocked", "get_shortcuts", "introduce_shortcut", "add_shortcut", "turn_on_automations",
                   "finish_automation", "start_import", "shortcut_did_not_start", "notification_ask_before_import",
                   "importing", "shortcuts_waiting", "import_stopped", "import_failed", "reset_shortcut_privacy",
                   "messages_locked", "ready", "journey", "mac_send_link", "mac_install", "first_sync",
                   "first_sync_welcome", "notification_ask", "finale");
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::Path, "OnboardingAnalytics.Path", "iphone", "mac");
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::Permission, "OnboardingAnalytics.Permission", "contacts",
                   "notifications");
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::PermissionResult, "OnboardingAnalytics.PermissionResult", "full",
                   "limited", "denied", "dismissed");
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::ButtonKind, "OnboardingAnalytics.ButtonKind", "primary",
                   "secondary", "mac", "keep", "skip");
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::ImportPhase, "OnboardingAnalytics.ImportPhase", "started",
                   "paused", "resumed", "finished");
PANDREL_RAW_VALUES(analytics::OnboardingAnalytics::Context, "OnboardingAnalytics.Context", "onboarding", "sync_now",
                   "add_mac", "phone_sync");
}  // namespace pandrel
