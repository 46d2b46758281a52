// ProductAnalyticsEvent: the closed catalogue of every product-analytics event of the product, one
// payload struct per case held in a variant. The whole product's vocabulary is here, also the events
// only the product's other clients send; this program itself builds "app:install", "app:open",
// "app_run:fail", "mac_sync:end", "mac_onboarding:stage_view", "app:foreground_end" and
// "screenshot:create".
//
// From an event the catalogue derives four things and nothing else: its name (a constant of the
// case, "area:action"), its properties, the person properties it sets ("$set") and those it sets
// only once ("$set_once"). All four are pure; events are plain immutable values, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "analytics/analytics_event_vocabulary.h"
#include "analytics/analytics_properties.h"
#include "analytics/app_presence_span.h"
#include "analytics/insights_generation_report.h"
#include "analytics/install_attribution.h"
#include "analytics/onboarding_analytics.h"
#include "analytics/onboarding_stage.h"
#include "analytics/shortcut_import.h"
#include "analytics/shortcut_run_report.h"
#include "core/crash_report_nonfatal_error.h"
#include "journeys/screenshot_page.h"
#include "journeys/sync_run_report.h"
#include "runtime/clock.h"

namespace pandrel::analytics {

// Holds one event's payload in a variant and derives from it everything that is sent. A caller
// fills one of the nested structs, the constructor moves or copies it into payload_, and the const
// methods read the name, the properties and the person properties back from the alternative held.
// caseProperties() gives the struct's own values and properties() adds those of a shortcut import
// context, if the case has one. A new case needs a struct with its name constant and an entry in
// Payload, from which caseCount follows. The clock matters only for the completion time of the
// onboarding.
class ProductAnalyticsEvent : public ProductAnalyticsEventVocabulary {
 public:
  using ScreenshotPage = journeys::ScreenshotPage;
  using ScreenshotQualifier = journeys::ScreenshotQualifier;
  using Step = OnboardingAnalytics::Step;
  using Path = OnboardingAnalytics::Path;

  // One share of a screen or card: the page shared, where from, the card, where it goes (and the
  // destination first asked for when the share was sent elsewhere), sample data or not, the card
  // id it links to and the activity type the user picked.
  struct ShareContext {
    // Leaves requestedDestination, cardID and activityType empty; redirected(), linked() and
    // picked() fill them on copies. Because of this constructor a ShareContext is no aggregate, so
    // page, destination and the sample flag can't be left out by accident.
    ShareContext(ScreenshotPage page, std::optional<ScreenshotPage> source, std::optional<std::string> cardType,
                 ShareDestination destination, bool sample)
        : page(page), source(source), cardType(std::move(cardType)), destination(destination), sample(sample) {}

    ScreenshotPage page;
    std::optional<ScreenshotPage> source;
    std::optional<std::string> cardType;
    ShareDestination destination;
    // Empty until a redirection really changes the destination, then fixed at the first one. A
    // share to messages sent on to instagram and then to more ends with destination more and
    // requestedDestination messages; the step through instagram leaves no trace.
    std::optional<ShareDestination> requestedDestination;
    // Sent as a key only when true, so a missing "is_sample" on a share means real data.
    bool sample;
    std::optional<std::string> cardID;
    std::optional<std::string> activityType;

    // Sent to `destination` instead: unchanged when it is the current one; otherwise the requested
    // destination stays the first one asked for.
    ShareContext redirected(ShareDestination to) const;
    // Returns a changed copy and leaves this object as it was, so the result has to be kept:
    // `share = share.linked(id)`. The same holds for picked() and redirected(), and the calls can
    // be chained.
    ShareContext linked(std::string cardID) const;
    ShareContext picked(std::string activityType) const;

    // "page", "destination" always; "source", "card_type", "card_id", "activity_type",
    // "requested_destination" when present; "is_sample": true only for sample data.
    AnalyticsProperties analyticsProperties() const;

    // Compares all eight fields, requestedDestination included. Two shares that end at the same
    // destination are therefore unequal if one of them was redirected on the way.
    friend bool operator==(const ShareContext&, const ShareContext&) = default;
  };

  // The cases, in catalogue order. Each payload names its event.
  struct AppInstalled {
    // The name belongs to the type, so it takes no room in the object and the struct stays an
    // aggregate. Callers fill these payloads with braces in field order; reordering the fields of
    // a payload changes what existing initialisers mean, and the compiler objects only where the
    // types differ.
    static constexpr std::string_view name = "app:install";
    // Without an attribution the event still goes out, with its platform alone, and "$set_once"
    // stays empty. With one, the channel appears both in the properties and in "$set_once".
    std::optional<InstallAttribution> attribution;
  };
  struct AppOpened {
    static constexpr std::string_view name = "app:open";
    // When empty the key is left out and "platform" is the only property; 0 is a real value and
    // not a substitute for unknown.
    std::optional<std::int64_t> daysSinceLastImport;
  };
  struct AppForegroundEnded {
    static constexpr std::string_view name = "app:foreground_end";
    std::int64_t foregroundMs = 0;
  };
  struct OnboardingStageReached {
    static constexpr std::string_view name = "mac_onboarding:stage_view";
    OnboardingStage stage;
  };
  struct OnboardingStepViewed {
    static constexpr std::string_view name = "onboarding:step_view";
    Step step;
    // Empty while no path is known; the person properties then carry the onboarding version
    // without a path.
    std::optional<Path> path;
    // Decides whether the view touches the person at all: a view in the syncNow context sets no
    // person properties, even with a path given. This is an onboarding value and not a
    // ShortcutImportContext, so nothing is merged from it.
    OnboardingAnalytics::Context context;
    // Sent in both states, so a first view carries "is_resumed": false.
    bool resumed = false;
    // The step left behind together with its foreground time, as one optional, so that the two are
    // present or absent together.
    std::optional<OnboardingAnalytics::StepTime> previous;
  };
  struct OnboardingPathChosen {
    static constexpr std::string_view name = "onboarding:path_submit";
    Path path;
  };
  struct OnboardingPermissionAnswered {
    static constexpr std::string_view name = "onboarding:permission_submit";
    OnboardingAnalytics::Permission permission;
    OnboardingAnalytics::PermissionResult result;
  };
  struct OnboardingButtonClicked {
    static constexpr std::string_view name = "onboarding:button_click";
    OnboardingAnalytics::ButtonKind button;
    Step step;
    bool reopened = false;
  };
  struct OnboardingImportProgressed {
    static constexpr std::string_view name = "onboarding:import_update";
    OnboardingAnalytics::ImportPhase phase;
    std::int64_t messages = 0;
    // Left out of the properties when empty, as for the started phase, where no duration exists
    // yet.
    std::optional<std::int64_t> durationMs;
  };
  struct OnboardingCompleted {
    static constexpr std::string_view name = "onboarding:end";
    Path path;
    std::optional<OnboardingAnalytics::StepTime> previous;
  };
  struct SignInFailed {
    static constexpr std::string_view name = "account:sign_in_fail";
    SignInFailure reason;
    // Optional because 0 can be a genuine code: an apple failure with code 0 sends "error_code":
    // 0, and a failure without a code sends no key.
    std::optional<std::int64_t> appleErrorCode;
  };
  struct MacSetupReminderSet {
    static constexpr std::string_view name = "mac_setup:reminder_create";
    ReminderMethod method;
    ReminderOutcome outcome;
  };
  struct MacSyncCompleted {
    static constexpr std::string_view name = "mac_sync:end";
    // The properties take the report's bounded values, not the raw input: -4 messages are sent as
    // 0 and 2,000,000,000 conversations as 1,000,000,000. The trigger and the payload size are not
    // among them.
    journeys::SyncRunReport report;
  };
  struct ScreenViewed {
    static constexpr std::string_view name = "screen:view";
    ScreenshotPage page;
    // The value none stands for no qualifier and produces no key, so a plain view of home sends
    // only "page".
    ScreenshotQualifier qualifier;
  };
  struct ScreenshotTaken {
    static constexpr std::string_view name = "screenshot:create";
    ScreenshotPage page;
    ScreenshotQualifier qualifier;
    std::optional<std::string> cardType;
  };
  struct ShareTapped {
    static constexpr std::string_view name = "share:click";
    // The four share cases have the same single field but must stay separate types: the variant
    // tells them apart by type, and that type supplies the event name.
    ShareContext share;
  };
  struct ShareCompleted {
    static constexpr std::string_view name = "share:send";
    ShareContext share;
  };
  struct ShareCancelled {
    static constexpr std::string_view name = "share:cancel";
    ShareContext share;
  };
  struct ShareFailed {
    static constexpr std::string_view name = "share:fail";
    ShareContext share;
  };
  struct CardSaved {
    static constexpr std::string_view name = "card_image:create";
    ScreenshotPage page;
    // Required here, unlike the optional card type of ScreenshotTaken, since a saved image always
    // has a card.
    std::string cardType;
    SaveAction action;
    // Produces a key only when true, following the rule of ShareContext.
    bool sample = false;
  };
  struct WeeklyWrappedOpened {
    static constexpr std::string_view name = "weekly_wrapped:view";
    // Two flags side by side: in a brace initialiser the first is `available`, the second
    // `sample`. Swapping them compiles without complaint.
    bool available = false;
    bool sample = false;
  };
  struct WeeklyWrappedCompleted {
    static constexpr std::string_view name = "weekly_wrapped:end";
    // Unlike the flag of CardSaved, false is sent too: the properties are then exactly
    // "is_sample": false.
    bool sample = false;
  };
  struct InsightsGenerationRequested {
    static constexpr std::string_view name = "insights:start";
    InsightsGenerationSource source;
    bool sample = false;
  };
  struct InsightsGenerationCompleted {
    static constexpr std::string_view name = "insights:generate";
    InsightsGenerationReport report;
  };
  struct InsightsGenerationFailed {
    static constexpr std::string_view name = "insights:fail";
    InsightsGenerationReport report;
    // Overrides a "reason" that the report's own properties may hold, so the event names this
    // failure whatever the report says.
    InsightsGenerationFailure reason;
  };
  struct AskQuestionSent {
    static constexpr std::string_view name = "ask:question_send";
    AgentChatScope scope;
    bool sample = false;
  };
  struct LibrarySizeUpdated {
    static constexpr std::string_view name = "library:update";
    std::int64_t messages = 0;
    std::int64_t conversations = 0;
  };
  struct ShortcutInstalled {
    static constexpr std::string_view name = "shortcut:install";
    ShortcutImportContext context;
  };
  struct ShortcutRunStarted {
    static constexpr std::string_view name = "shortcut_run:start";
    ShortcutImportContext context;
  };
  struct ShortcutRunCompleted {
    static constexpr std::string_view name = "shortcut_run:messages_add";
    // Empty means the count is not known, which differs from a run that added 0 messages.
    std::optional<std::int64_t> messages;
    bool hasMore = false;
    ShortcutImportContext context;
  };
  struct ShortcutRunFailed {
    static constexpr std::string_view name = "shortcut_run:fail";
    ShortcutSyncFailure reason;
    // The error behind the failure, kept beside `reason`, which is this event's own
    // classification. The two are separate inputs and may be chosen independently.
    CrashReportNonFatalError error;
    ShortcutImportContext context;
  };
  struct ShortcutRunRelaunched {
    static constexpr std::string_view name = "shortcut_run:relaunch_start";
    ShortcutRelaunchReason reason;
    std::int64_t windows = 0;
    ShortcutImportContext context;
  };
  struct ShortcutRunEnded {
    static constexpr std::string_view name = "shortcut_run:end";
    ShortcutRunReport report;
    ShortcutImportContext context;
  };
  struct ShortcutFirstImportCompleted {
    static constexpr std::string_view name = "shortcut_import:first_import_end";
    // This count and `lanes` are plain integers and are sent even when small or zero, while the
    // empty optionals between them drop out. With 10 messages, 1 lane and a default context, four
    // keys remain: these two and the context's variant and two-lanes flag.
    std::int64_t messages = 0;
    std::optional<std::int64_t> activeS;
    std::optional<std::int64_t> elapsedS;
    std::optional<std::int64_t> runs;
    std::optional<std::int64_t> relaunches;
    std::int64_t lanes = 0;
    std::optional<ShortcutPendingReactionCounts> pendingReactions;
    // Each part of the span is optional by itself; a default span adds no property.
    AppPresenceSpan presence;
    ShortcutImportContext context;
  };
  struct ShortcutRunStartRefused {
    static constexpr std::string_view name = "shortcut_run:start_fail";
    // This case has no import context, so "reason" is its only property.
    ShortcutStartRefusal reason;
  };
  struct ShortcutShareRefused {
    static constexpr std::string_view name = "shortcut_run:window_share_fail";
    ShortcutShareRefusal kind;
    bool held = false;
    ShortcutImportContext context;
  };
  struct ShortcutOwnerUnresolved {
    static constexpr std::string_view name = "shortcut_import:owner_lookup_fail";
    ShortcutImportPhase phase;
    std::int64_t messages = 0;
    std::int64_t chats = 0;
    ShortcutImportContext context;
  };
  struct ShortcutImportStuck {
    static constexpr std::string_view name = "shortcut_import:stall_start";
    ShortcutImportPhase phase;
    std::int64_t hoursSinceStart = 0;
    // Empty when no earlier end is known; "last_end" is then missing from the properties.
    std::optional<ShortcutRunReport::End> lastEnd;
    // Its key "runs" and the context's "run_id" differ, so the merge keeps both.
    std::int64_t runs = 0;
    ShortcutImportContext context;
  };
  struct ImportPowerWarningSent {
    static constexpr std::string_view name = "shortcut_import:power_warning_send";
    ImportPowerReason reason;
    ShortcutImportContext context;
  };
  struct RatingPromptShown {
    static constexpr std::string_view name = "rating_prompt:view";
    RatingPromptTrigger trigger;
    // Empty when the prompt is not tied to a page; only "trigger" is sent then.
    std::optional<ScreenshotPage> page;
  };
  struct RatingPromptAnswered {
    static constexpr std::string_view name = "rating_prompt:submit";
    RatingPromptAnswer answer;
  };
  struct AgentAccessApprovalOpened {
    static constexpr std::string_view name = "agent_access:approval_open";
    AgentApprovalSource source;
  };
  struct AgentAccessAllowed {
    static constexpr std::string_view name = "agent_access:connect_submit";
    AgentClient client;
    AgentApprovalSource source;
    AgentAccessScope scope;
    // Sent for each scope, also for all, so this event has five properties, one per field.
    std::int64_t chats = 0;
    AgentSendMode send;
  };
  struct AgentAccessDenied {
    static constexpr std::string_view name = "agent_access:connect_cancel";
    AgentClient client;
    AgentApprovalSource source;
  };
  struct AgentAccessSharesChanged {
    static constexpr std::string_view name = "agent_access:shares_update";
    AgentAccessScope scope;
    std::int64_t chats = 0;
    // `chats`, `added` and `removed` share one type and follow each other, so a brace initialiser
    // must keep that order: {chosen, 1, 1, 0} means one chat shared, one added, none removed.
    // Zeros are sent as well.
    std::int64_t added = 0;
    std::int64_t removed = 0;
  };
  struct AgentAccessSendModeChanged {
    static constexpr std::string_view name = "agent_access:send_mode_update";
    AgentSendMode mode;
    AgentClient client;
  };
  struct AgentAccessDisconnected {
    static constexpr std::string_view name = "agent_access:disconnect";
    AgentDisconnectReason reason;
    AgentClient client;
  };
  struct AgentAccessTextRequested {
    static constexpr std::string_view name = "agent_access:text_create";
    AgentSendMode mode;
    AgentClient client;
  };
  struct AgentAccessTextApproved {
    static constexpr std::string_view name = "agent_access:text_submit";
    AgentClient client;
  };
  struct AgentAccessTextDeclined {
    static constexpr std::string_view name = "agent_access:text_cancel";
    AgentClient client;
  };
  struct AgentAccessTextSent {
    static constexpr std::string_view name = "agent_access:text_send";
    bool picked = false;
    AgentClient client;
  };
  struct AgentAccessTextRefused {
    static constexpr std::string_view name = "agent_access:text_fail";
    AgentSendRefusal reason;
    AgentClient client;
  };
  struct NotificationScheduled {
    static constexpr std::string_view name = "notification:create";
    NotificationKind kind;
  };
  struct NotificationOpened {
    static constexpr std::string_view name = "notification:open";
    NotificationKind kind;
  };
  struct AppRunFailed {
    // The structs from here on have no fields; their type alone is the information. They still
    // need to be distinct types, because the variant's index and the name both come from it.
    static constexpr std::string_view name = "app_run:fail";
  };
  struct SignInCancelled {
    static constexpr std::string_view name = "account:sign_in_cancel";
  };
  struct MacSetupShareOpened {
    static constexpr std::string_view name = "mac_setup:link_share_click";
  };
  struct MacSetupPairStarted {
    static constexpr std::string_view name = "mac_setup:pairing_start";
  };
  struct MacSetupSampleOpened {
    static constexpr std::string_view name = "mac_setup:sample_data_open";
  };
  struct AgentAccessOpened {
    static constexpr std::string_view name = "agent_access:view";
  };
  struct AgentAccessConnectStarted {
    static constexpr std::string_view name = "agent_access:connect_start";
  };

  using Payload = std::variant<
      AppInstalled, AppOpened, AppForegroundEnded, OnboardingStageReached, OnboardingStepViewed, OnboardingPathChosen,
      OnboardingPermissionAnswered, OnboardingButtonClicked, OnboardingImportProgressed, OnboardingCompleted,
      SignInFailed, MacSetupReminderSet, MacSyncCompleted, ScreenViewed, ScreenshotTaken, ShareTapped, ShareCompleted,
      ShareCancelled, ShareFailed, CardSaved, WeeklyWrappedOpened, WeeklyWrappedCompleted, InsightsGenerationRequested,
      InsightsGenerationCompleted, InsightsGenerationFailed, AskQuestionSent, LibrarySizeUpdated, ShortcutInstalled,
      ShortcutRunStarted, ShortcutRunCompleted, ShortcutRunFailed, ShortcutRunRelaunched, ShortcutRunEnded,
      ShortcutFirstImportCompleted, ShortcutRunStartRefused, ShortcutShareRefused, ShortcutOwnerUnresolved,
      ShortcutImportStuck, ImportPowerWarningSent, RatingPromptShown, RatingPromptAnswered, AgentAccessApprovalOpened,
      AgentAccessAllowed, AgentAccessDenied, AgentAccessSharesChanged, AgentAccessSendModeChanged,
      AgentAccessDisconnected, AgentAccessTextRequested, AgentAccessTextApproved, AgentAccessTextDeclined,
      AgentAccessTextSent, AgentAccessTextRefused, NotificationScheduled, NotificationOpened, AppRunFailed,
      SignInCancelled, MacSetupShareOpened, MacSetupPairStarted, MacSetupSampleOpened, AgentAccessOpened,
      AgentAccessConnectStarted>;

  // Counted from the variant, so it follows each added or removed alternative by itself. A struct
  // that is declared above but not listed in Payload is not counted and can't be held.
  static constexpr std::size_t caseCount = std::variant_size_v<Payload>;

  // Implicit, so a payload struct can be passed where an event is expected. The constraint also
  // keeps events themselves out: without it, copying a non-const event would pick this template
  // over the copy constructor and try to build a Payload from an event. An lvalue payload is
  // copied, a temporary is moved.
  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  ProductAnalyticsEvent(P&& payload) : payload_(std::forward<P>(payload)) {}

  // Refers into this event, so the reference must not outlive it. The index of the variant is the
  // position in Payload's list and shifts when a case is inserted before it; it should not be
  // stored or sent.
  const Payload& payload() const { return payload_; }

  // The event name, "area:action".
  std::string_view name() const;
  // The case's own properties (see the .cpp for each case).
  AnalyticsProperties caseProperties() const;
  // The case's own properties, with its shortcut import context's merged under them (keep rule).
  AnalyticsProperties properties() const;
  // "$set": the onboarding version and path on the onboarding's step views, path choice and end
  // (and "is_onboarding_completed" at the end), the library's size on its update; else empty.
  AnalyticsProperties personProperties() const;
  // "$set_once": an install's attribution; the onboarding's completion time on "onboarding:end",
  // read from `clock` in whole seconds of UTC ("2025-03-01T09:30:00Z"); else empty.
  AnalyticsProperties personPropertiesOnce(const runtime::Clock& clock) const;
  // Uses the system clock, so for "onboarding:end" two calls can differ. Where the time has to be
  // known, pass a clock to the other overload.
  AnalyticsProperties personPropertiesOnce() const { return personPropertiesOnce(*runtime::Clock::system()); }

 private:
  // The only state of an event; name and properties are computed from it at each call and never
  // cached.
  Payload payload_;
};

}  // namespace pandrel::analytics
