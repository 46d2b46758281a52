// The small closed vocabularies that analytics events carry as property values: notification
// kinds, agent clients, share destinations, thermal and application states, shortcut phases and
// refusals, and so on. Each is an enumeration whose raw text is what goes into properties; building
// one from text is exact and case-sensitive (core/raw_value_enum.h), and each reads and writes JSON
// as its raw text alone.
//
// They are declared in `ProductAnalyticsEventVocabulary`, from which the event catalogue's
// `ProductAnalyticsEvent` inherits, so that they are named `ProductAnalyticsEvent::AppState` and so
// on wherever the catalogue is in view; the report types below the catalogue use them through this
// struct.
#pragma once

#include <array>
#include <string_view>

#include "core/raw_value_enum.h"

namespace pandrel::analytics {

// This struct has no data members and only scopes the enumerations, and inheriting from it is what
// makes them reachable under the catalogue's name. Being scoped enumerations, several can hold an
// enumerator of the same name, such as `other`, without clashing. The raw texts are attached
// further down, so a change to an enumerator list here needs the matching change in its list
// there.
struct ProductAnalyticsEventVocabulary {
  enum class NotificationKind { weeklyWrapped, birthday, onThisDay, macSetup, shortcutAddReturn, shortcutSetup,
      importComplete, importPaused, importPower, importRefused, importRelay, agentSend };
  enum class AgentApprovalSource { link, scanned, login };
  // `other` is an ordinary value with its own text. Because matching is exact, text outside the
  // list, or "Claude" with a capital, does not turn into `other` by itself; code that wants that
  // fallback has to choose it.
  enum class AgentClient { claude, chatgpt, grok, muse, instinct, other };
  enum class AgentAccessScope { all, chosen };
  enum class AgentSendMode { off, ask, unattended };
  enum class AgentDisconnectReason { person, chatsUnshared, turnedOff };
  // One refusal holds a single reason, so code that finds several at once has to settle on one
  // before it builds the property.
  enum class AgentSendRefusal { samePeople, businessChat, shortCode, smsGroup, nameOnly, noOtherPerson, unsupported,
      sendingOff, groupUnapproved, chatUnshared };
  enum class InsightsGenerationSource { tab, settings, refreshPill };
  enum class SignInFailure { apple, network, server, other };
  enum class AgentChatScope { conversation, global };
  enum class RatingPromptTrigger { share, cardSaved, screenshot, setup };
  enum class RatingPromptAnswer { rate, write, close, yes, notReally };
  enum class ReminderMethod { notification, email };
  enum class ReminderOutcome { scheduled, denied, sent, failed };
  enum class ShareDestination { messages, instagram, snapchat, tiktok, more };
  enum class SaveAction { copy, save };
  // A property carries one value, so the two conditions holding together need an enumerator of
  // their own; `both` goes out as "both", not as a list of the other two.
  enum class ImportPowerReason { lowPowerMode, lowBattery, both };
  enum class ShortcutRelaunchReason { silentAfterWindow, hiddenPrompt };
  enum class ShortcutVariant { legacy, current };
  // A run report takes this in its constructor and writes it under `phase`, so `topUp` appears
  // there as "top_up".
  enum class ShortcutImportPhase { firstImport, topUp };
  // A run report holds one of these for its start and another for its end. `nominal` is a real
  // reading, so a reading that was not taken has to stay an absent optional rather than default to
  // the first enumerator.
  enum class ThermalState { nominal, fair, serious, critical };
  // A presence span records the state at its start and at its end with this type. A span with
  // neither set writes no state key at all, which keeps "unknown" apart from `foreground`.
  enum class AppState { foreground, background, locked };
  enum class ShortcutStartRefusal { profileNotFetched, profileUnserved };
  enum class ShortcutShareRefusal { contactsCap, dontAllow };
  // `ShortcutRunReport::BeginRefusal` is a separate type that also has `signInRequired` and
  // `featurePaused`. The two do not convert into each other, and a change to one list leaves the
  // other as it was.
  enum class ShortcutSyncFailure { signInRequired, invalidBatch, invalidWindow, denseTimestamp, outdatedShortcut,
      featurePaused, showingSampleMessages, waitingForUnlock, other };
};

}  // namespace pandrel::analytics

namespace pandrel {
// The texts name no enumerators, so position alone pairs them: the first text belongs to
// `weeklyWrapped`, the twelfth, "agent_send", to `agentSend`. Inserting or reordering on one side
// only would shift the pairs after that point and report events under the wrong kind. The lists
// stand in `pandrel`, outside `analytics`, which is why each type is written with its
// `analytics::` path. The quoted type name uses `ProductAnalyticsEvent` with a dot, not the name
// of the struct that declares it.
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::NotificationKind,
                  "ProductAnalyticsEvent.NotificationKind", "weekly_wrapped", "birthday", "on_this_day", "mac_setup",
                  "shortcut_add_return", "shortcut_setup", "import_complete", "import_paused", "import_power",
                  "import_refused", "import_relay", "agent_send");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentApprovalSource,
                  "ProductAnalyticsEvent.AgentApprovalSource", "link", "scanned", "login");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentClient, "ProductAnalyticsEvent.AgentClient",
                  "claude", "chatgpt", "grok", "muse", "instinct", "other");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentAccessScope,
                  "ProductAnalyticsEvent.AgentAccessScope", "all", "chosen");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentSendMode, "ProductAnalyticsEvent.AgentSendMode",
                  "off", "ask", "unattended");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentDisconnectReason,
                  "ProductAnalyticsEvent.AgentDisconnectReason", "person", "chats_unshared", "turned_off");
// Ten texts for ten enumerators, spread over lines that break in other places than the declaration
// does, so count by position when editing: the eighth, "sending_off", is `sendingOff`.
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentSendRefusal,
                  "ProductAnalyticsEvent.AgentSendRefusal", "same_people", "business_chat", "short_code",
                  "sms_group", "name_only", "no_other_person", "unsupported", "sending_off", "group_unapproved",
                  "chat_unshared");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::InsightsGenerationSource,
                  "ProductAnalyticsEvent.InsightsGenerationSource", "tab", "settings", "refresh_pill");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::SignInFailure, "ProductAnalyticsEvent.SignInFailure",
                  "apple", "network", "server", "other");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AgentChatScope,
                  "ProductAnalyticsEvent.AgentChatScope", "conversation", "global");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::RatingPromptTrigger,
                  "ProductAnalyticsEvent.RatingPromptTrigger", "share", "card_saved", "screenshot", "setup");
// Texts are lower snake_case where enumerators are camelCase, so `notReally` becomes "not_really".
// Renaming an enumerator leaves the reported text alone, while editing the text changes the value
// that goes out.
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::RatingPromptAnswer,
                  "ProductAnalyticsEvent.RatingPromptAnswer", "rate", "write", "close", "yes", "not_really");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ReminderMethod,
                  "ProductAnalyticsEvent.ReminderMethod", "notification", "email");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ReminderOutcome,
                  "ProductAnalyticsEvent.ReminderOutcome", "scheduled", "denied", "sent", "failed");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShareDestination,
                  "ProductAnalyticsEvent.ShareDestination", "messages", "instagram", "snapchat", "tiktok", "more");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::SaveAction, "ProductAnalyticsEvent.SaveAction",
                  "copy", "save");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ImportPowerReason,
                  "ProductAnalyticsEvent.ImportPowerReason", "low_power_mode", "low_battery", "both");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShortcutRelaunchReason,
                  "ProductAnalyticsEvent.ShortcutRelaunchReason", "silent_after_window", "hidden_prompt");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShortcutVariant,
                  "ProductAnalyticsEvent.ShortcutVariant", "legacy", "current");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShortcutImportPhase,
                  "ProductAnalyticsEvent.ShortcutImportPhase", "first_import", "top_up");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ThermalState, "ProductAnalyticsEvent.ThermalState",
                  "nominal", "fair", "serious", "critical");
// For example, a span that starts in `locked`, the third enumerator, takes the third text and
// yields `app_state_start` = "locked".
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::AppState, "ProductAnalyticsEvent.AppState",
                  "foreground", "background", "locked");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShortcutStartRefusal,
                  "ProductAnalyticsEvent.ShortcutStartRefusal", "profile_not_fetched", "profile_unserved");
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShortcutShareRefusal,
                  "ProductAnalyticsEvent.ShortcutShareRefusal", "contacts_cap", "dont_allow");
// Nine texts for nine enumerators, with "other" last in both lists. A new failure added before
// `other` needs its text before "other" as well, or the two would swap meanings.
PANDREL_RAW_VALUES(analytics::ProductAnalyticsEventVocabulary::ShortcutSyncFailure,
                  "ProductAnalyticsEvent.ShortcutSyncFailure", "sign_in_required", "invalid_batch", "invalid_window",
                  "dense_timestamp", "outdated_shortcut", "feature_paused", "showing_sample_messages",
                  "waiting_for_unlock", "other");
}  // namespace pandrel
