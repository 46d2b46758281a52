/*
 * Maps an event's payload to what the client receives: a name, the event's own properties, and the
 * person properties to set or to set once. The payload is a variant, and name() and properties()
 * visit it; overload resolution picks the ownProperties() for the held type, with a constrained
 * template taking payloads that have no data members. properties() then adds the shortcut import
 * context when the payload carries one. The two person functions test for a few event types and
 * give an empty map for the others. Nothing here sends or stores anything.
 */
#include "analytics/product_analytics_event.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <type_traits>

namespace pandrel::analytics {
namespace {

using Event = ProductAnalyticsEvent;

// Fails the build when the number of cases changes. A new payload with data members also needs an
// ownProperties() overload below, since the template accepts only empty types; without one the
// visits do not compile.
static_assert(Event::caseCount == 61, "the catalogue has 61 cases");

// Writes the two keys as a pair, so an event has both the step and its time or neither.
void putStepTime(AnalyticsProperties& properties, const std::optional<OnboardingAnalytics::StepTime>& previous) {
  if (!previous) return;
  properties.insert_or_assign("previous_step", AnalyticsValue(previous->step));
  properties.insert_or_assign("previous_step_ms", AnalyticsValue(previous->foregroundMs));
}

AnalyticsProperties pageAndQualifier(journeys::ScreenshotPage page, journeys::ScreenshotQualifier qualifier) {
  AnalyticsProperties properties{{"page", AnalyticsValue(page)}};
  // A qualifier of none is left out, not sent as a value, so a missing key means the plain page.
  if (qualifier != journeys::ScreenshotQualifier::none) properties.insert_or_assign("qualifier", AnalyticsValue(qualifier));
  return properties;
}

// Events without properties of their own (a shortcut import context alone is merged in later).
template <typename P>
  requires std::is_empty_v<P>
AnalyticsProperties ownProperties(const P&) {
  return {};
}
// A non-template overload is preferred to the template when both match, so the platform is sent
// whether or not this payload has members.
AnalyticsProperties ownProperties(const Event::AppRunFailed&) { return {{"platform", "macos"}}; }
// A payload that holds a context is not an empty type, so the template does not take it and it
// needs an overload even for an empty result.
AnalyticsProperties ownProperties(const Event::ShortcutInstalled&) { return {}; }
AnalyticsProperties ownProperties(const Event::ShortcutRunStarted&) { return {}; }

AnalyticsProperties ownProperties(const Event::AppInstalled& e) {
  AnalyticsProperties properties{{"platform", "macos"}};
  // personPropertiesOnce() returns the same attribution map, so a change to it alters both the
  // event and the person.
  if (e.attribution) mergeKeeping(properties, e.attribution->properties());
  return properties;
}
AnalyticsProperties ownProperties(const Event::AppOpened& e) {
  AnalyticsProperties properties{{"platform", "macos"}};
  putIfPresent(properties, "days_since_last_import", e.daysSinceLastImport);
  return properties;
}
AnalyticsProperties ownProperties(const Event::AppForegroundEnded& e) {
  return {{"foreground_duration_ms", e.foregroundMs}};
}
AnalyticsProperties ownProperties(const Event::OnboardingStageReached& e) { return {{"stage", e.stage}}; }
AnalyticsProperties ownProperties(const Event::OnboardingStepViewed& e) {
  AnalyticsProperties properties{{"step", e.step}, {"context", e.context}, {"is_resumed", e.resumed}};
  putIfPresent(properties, "path", e.path);
  // With no previous step, neither of its two keys is sent. personProperties() reads context and
  // path of this same payload, so changes to those fields reach the person too.
  putStepTime(properties, e.previous);
  return properties;
}
AnalyticsProperties ownProperties(const Event::OnboardingPathChosen& e) { return {{"path", e.path}}; }
AnalyticsProperties ownProperties(const Event::OnboardingPermissionAnswered& e) {
  return {{"permission", e.permission}, {"result", e.result}};
}
AnalyticsProperties ownProperties(const Event::OnboardingButtonClicked& e) {
  return {{"button", e.button}, {"step", e.step}, {"is_reopened", e.reopened}};
}
AnalyticsProperties ownProperties(const Event::OnboardingImportProgressed& e) {
  AnalyticsProperties properties{{"phase", e.phase}, {"messages", e.messages}};
  putIfPresent(properties, "duration_ms", e.durationMs);
  return properties;
}
AnalyticsProperties ownProperties(const Event::OnboardingCompleted& e) {
  AnalyticsProperties properties{{"path", e.path}};
  // Reports the step before completion in the same form as a viewed step does, so both events can
  // be read with the same two keys.
  putStepTime(properties, e.previous);
  return properties;
}
AnalyticsProperties ownProperties(const Event::SignInFailed& e) {
  AnalyticsProperties properties{{"reason", e.reason}};
  // ShortcutRunFailed uses the key "error_code" too, for another field, so its meaning depends on
  // the event's name.
  putIfPresent(properties, "error_code", e.appleErrorCode);
  return properties;
}
AnalyticsProperties ownProperties(const Event::MacSetupReminderSet& e) {
  return {{"method", e.method}, {"outcome", e.outcome}};
}
AnalyticsProperties ownProperties(const Event::MacSyncCompleted& e) {
  const journeys::SyncRunReport& report = e.report;
  const journeys::SyncRunReport::Timings& timings = report.timings();
  // Any mode other than delta is reported as "full", so a mode added later would be counted as
  // full unless this choice is extended.
  AnalyticsProperties properties{
      {"mode", report.mode() == journeys::SyncRunReport::Mode::delta ? "delta" : "full"},
      {"total_ms", report.totalMs()},
      {"addressbook_ms", timings.addressbookMs()},
      {"conversations_ms", timings.conversationsMs()},
      {"messages_ms", timings.messagesMs()},
      {"serialization_ms", timings.serializationMs()},
      {"upload_ms", timings.uploadMs()},
      {"conversations", report.conversations()},
      {"messages", report.messages()},
  };
  // These two timings go through putIfPresent, apart from the list above, because a run may have
  // no value for them.
  putIfPresent(properties, "bundle_build_ms", timings.bundleBuildMs());
  putIfPresent(properties, "persist_ms", timings.persistMs());
  return properties;
}
AnalyticsProperties ownProperties(const Event::ScreenViewed& e) { return pageAndQualifier(e.page, e.qualifier); }
AnalyticsProperties ownProperties(const Event::ScreenshotTaken& e) {
  AnalyticsProperties properties = pageAndQualifier(e.page, e.qualifier);
  putIfPresent(properties, "card_type", e.cardType);
  return properties;
}
// The four share events send the same map, and only the event's name tells how the share ended. A
// key added to ShareContext therefore shows up in all of them.
AnalyticsProperties ownProperties(const Event::ShareTapped& e) { return e.share.analyticsProperties(); }
AnalyticsProperties ownProperties(const Event::ShareCompleted& e) { return e.share.analyticsProperties(); }
AnalyticsProperties ownProperties(const Event::ShareCancelled& e) { return e.share.analyticsProperties(); }
AnalyticsProperties ownProperties(const Event::ShareFailed& e) { return e.share.analyticsProperties(); }
AnalyticsProperties ownProperties(const Event::CardSaved& e) {
  AnalyticsProperties properties{{"page", e.page}, {"card_type", e.cardType}, {"action", e.action}};
  // Sent only when true, so here a missing key means a real card. The weekly, insights request and
  // question events send "is_sample" with false as well.
  if (e.sample) properties.insert_or_assign("is_sample", true);
  return properties;
}
AnalyticsProperties ownProperties(const Event::WeeklyWrappedOpened& e) {
  return {{"is_available", e.available}, {"is_sample", e.sample}};
}
AnalyticsProperties ownProperties(const Event::WeeklyWrappedCompleted& e) { return {{"is_sample", e.sample}}; }
AnalyticsProperties ownProperties(const Event::InsightsGenerationRequested& e) {
  return {{"source", e.source}, {"is_sample", e.sample}};
}
AnalyticsProperties ownProperties(const Event::InsightsGenerationCompleted& e) { return e.report.analyticsProperties(); }
AnalyticsProperties ownProperties(const Event::InsightsGenerationFailed& e) {
  AnalyticsProperties properties = e.report.analyticsProperties();
  // Merged with replacing, so the reason of this payload wins should the report's map hold a
  // "reason" too.
  mergeReplacing(properties, {{"reason", e.reason}});
  return properties;
}
AnalyticsProperties ownProperties(const Event::AskQuestionSent& e) {
  return {{"scope", e.scope}, {"is_sample", e.sample}};
}
AnalyticsProperties ownProperties(const Event::LibrarySizeUpdated& e) {
  return {{"messages", e.messages}, {"conversations", e.conversations}};
}
AnalyticsProperties ownProperties(const Event::ShortcutRunCompleted& e) {
  AnalyticsProperties properties{{"has_more", e.hasMore}};
  putIfPresent(properties, "messages", e.messages);
  return properties;
}
AnalyticsProperties ownProperties(const Event::ShortcutRunFailed& e) {
  // Only the type, domain and code of the error are copied into the event.
  return {{"reason", e.reason},
          {"error_type", e.error.type()},
          {"error_domain", e.error.domain()},
          {"error_code", e.error.code()}};
}
AnalyticsProperties ownProperties(const Event::ShortcutRunRelaunched& e) {
  return {{"reason", e.reason}, {"windows", e.windows}};
}
AnalyticsProperties ownProperties(const Event::ShortcutRunEnded& e) { return e.report.analyticsProperties(); }
AnalyticsProperties ownProperties(const Event::ShortcutFirstImportCompleted& e) {
  AnalyticsProperties properties{{"messages", e.messages}, {"lanes", e.lanes}};
  putIfPresent(properties, "active_s", e.activeS);
  putIfPresent(properties, "elapsed_s", e.elapsedS);
  putIfPresent(properties, "runs", e.runs);
  putIfPresent(properties, "relaunches", e.relaunches);
  // Both merges replace, and the order counts: on a shared key the presence value wins over the
  // pending reactions, and both win over the keys set above.
  if (e.pendingReactions) mergeReplacing(properties, e.pendingReactions->analyticsProperties());
  mergeReplacing(properties, e.presence.analyticsProperties());
  return properties;
}
AnalyticsProperties ownProperties(const Event::ShortcutRunStartRefused& e) { return {{"reason", e.reason}}; }
AnalyticsProperties ownProperties(const Event::ShortcutShareRefused& e) {
  return {{"kind", e.kind}, {"is_held", e.held}};
}
AnalyticsProperties ownProperties(const Event::ShortcutOwnerUnresolved& e) {
  return {{"phase", e.phase}, {"messages", e.messages}, {"chats", e.chats}};
}
AnalyticsProperties ownProperties(const Event::ShortcutImportStuck& e) {
  AnalyticsProperties properties{{"phase", e.phase}, {"hours_since_start", e.hoursSinceStart}, {"runs", e.runs}};
  putIfPresent(properties, "last_end", e.lastEnd);
  return properties;
}
AnalyticsProperties ownProperties(const Event::ImportPowerWarningSent& e) { return {{"reason", e.reason}}; }
AnalyticsProperties ownProperties(const Event::RatingPromptShown& e) {
  AnalyticsProperties properties{{"trigger", e.trigger}};
  putIfPresent(properties, "page", e.page);
  return properties;
}
AnalyticsProperties ownProperties(const Event::RatingPromptAnswered& e) { return {{"answer", e.answer}}; }
AnalyticsProperties ownProperties(const Event::AgentAccessApprovalOpened& e) { return {{"source", e.source}}; }
// The client goes out as "agent_client", the same key as in the other agent access events that
// send one, so they can be grouped by it.
AnalyticsProperties ownProperties(const Event::AgentAccessAllowed& e) {
  return {{"agent_client", e.client}, {"source", e.source}, {"scope", e.scope}, {"chats", e.chats}, {"send", e.send}};
}
AnalyticsProperties ownProperties(const Event::AgentAccessDenied& e) {
  return {{"agent_client", e.client}, {"source", e.source}};
}
// Uses the keys "scope" and "chats" as AgentAccessAllowed does, so the two events can be compared.
AnalyticsProperties ownProperties(const Event::AgentAccessSharesChanged& e) {
  return {{"scope", e.scope}, {"chats", e.chats}, {"added", e.added}, {"removed", e.removed}};
}
AnalyticsProperties ownProperties(const Event::AgentAccessSendModeChanged& e) {
  return {{"mode", e.mode}, {"agent_client", e.client}};
}
AnalyticsProperties ownProperties(const Event::AgentAccessDisconnected& e) {
  return {{"reason", e.reason}, {"agent_client", e.client}};
}
AnalyticsProperties ownProperties(const Event::AgentAccessTextRequested& e) {
  return {{"mode", e.mode}, {"agent_client", e.client}};
}
AnalyticsProperties ownProperties(const Event::AgentAccessTextApproved& e) { return {{"agent_client", e.client}}; }
AnalyticsProperties ownProperties(const Event::AgentAccessTextDeclined& e) { return {{"agent_client", e.client}}; }
AnalyticsProperties ownProperties(const Event::AgentAccessTextSent& e) {
  return {{"is_picked", e.picked}, {"agent_client", e.client}};
}
AnalyticsProperties ownProperties(const Event::AgentAccessTextRefused& e) {
  return {{"reason", e.reason}, {"agent_client", e.client}};
}
AnalyticsProperties ownProperties(const Event::NotificationScheduled& e) { return {{"kind", e.kind}}; }
AnalyticsProperties ownProperties(const Event::NotificationOpened& e) { return {{"kind", e.kind}}; }

// Holds for a payload whose member context is exactly a ShortcutImportContext. The name alone is
// not enough: OnboardingStepViewed also has a context, but of another type. A std::optional around
// the context would not match either, and its properties would then be left out without a build
// error.
template <typename P>
concept CarriesImportContext = requires(const P& payload) {
  requires std::is_same_v<std::remove_cvref_t<decltype(payload.context)>, ShortcutImportContext>;
};

// The shortcut import context a case carries, when it carries one.
template <typename P>
const ShortcutImportContext* importContext(const P& payload) {
  // The choice must be made at compile time, since payload.context does not compile for types
  // without that member. The pointer refers into the payload and is valid only as long as it;
  // properties() uses it inside the visit.
  if constexpr (CarriesImportContext<P>) {
    return &payload.context;
  } else {
    return nullptr;
  }
}

// "onboarding_version" and "onboarding_path".
AnalyticsProperties onboardingPerson(std::optional<OnboardingAnalytics::Path> path) {
  AnalyticsProperties properties{{"onboarding_version", OnboardingAnalytics::version}};
  // Without a path the key is left out, so this update does not touch a path already set on the
  // person.
  putIfPresent(properties, "onboarding_path", path);
  return properties;
}

// Whole seconds of UTC with the suffix Z.
std::string utcSeconds(runtime::Date date) {
  // Floor rounds towards the past, also before 1970: 1.9 s becomes 1, and -0.5 s becomes -1, which
  // prints as 1969-12-31T23:59:59Z. A plain cast would round -0.5 s up to 0.
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count());
  std::tm tm{};
  // Writes into the local tm and not into a buffer shared by the process, so concurrent calls do
  // not disturb each other.
  gmtime_r(&seconds, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024-03. snprintf never
  // writes past the buffer, which is well above the usual 20 characters.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

// Keeps the destination asked for first through a chain of redirects. From A, redirected(B) gives
// requested A and destination B; a further redirected(C) keeps requested A and sets destination C.
// Redirecting to the current destination returns an unchanged copy, so no request is recorded.
ProductAnalyticsEvent::ShareContext ProductAnalyticsEvent::ShareContext::redirected(ShareDestination to) const {
  if (to == destination) return *this;
  ShareContext result = *this;
  result.requestedDestination = requestedDestination ? requestedDestination : destination;
  result.destination = to;
  return result;
}

// Works on a copy, so the original context stays as it was and calls can be chained; an id set
// before is replaced.
ProductAnalyticsEvent::ShareContext ProductAnalyticsEvent::ShareContext::linked(std::string id) const {
  ShareContext result = *this;
  result.cardID = std::move(id);
  return result;
}

ProductAnalyticsEvent::ShareContext ProductAnalyticsEvent::ShareContext::picked(std::string type) const {
  ShareContext result = *this;
  result.activityType = std::move(type);
  return result;
}

// Page and destination are in every map; "requested_destination" appears once redirected() has
// changed the target or the context was made with one.
AnalyticsProperties ProductAnalyticsEvent::ShareContext::analyticsProperties() const {
  AnalyticsProperties properties{{"page", page}, {"destination", destination}};
  putIfPresent(properties, "source", source);
  putIfPresent(properties, "card_type", cardType);
  putIfPresent(properties, "card_id", cardID);
  putIfPresent(properties, "activity_type", activityType);
  putIfPresent(properties, "requested_destination", requestedDestination);
  if (sample) properties.insert_or_assign("is_sample", true);
  return properties;
}

std::string_view ProductAnalyticsEvent::name() const {
  // The name is a static member of each payload type. The reference must be stripped from decltype
  // first, because a reference type has no members to name.
  return std::visit([](const auto& payload) { return std::remove_cvref_t<decltype(payload)>::name; }, payload_);
}

// Gives the case's own properties without the shortcut import context, which is the difference
// from properties().
AnalyticsProperties ProductAnalyticsEvent::caseProperties() const {
  return std::visit([](const auto& payload) { return ownProperties(payload); }, payload_);
}

AnalyticsProperties ProductAnalyticsEvent::properties() const {
  return std::visit(
      [](const auto& payload) {
        AnalyticsProperties properties = ownProperties(payload);
        if (const ShortcutImportContext* context = importContext(payload)) {
          // The context goes in second and through mergeKeeping, so a value the event set itself
          // stays when both have the same key.
          mergeKeeping(properties, context->analyticsProperties());
        }
        return properties;
      },
      payload_);
}

AnalyticsProperties ProductAnalyticsEvent::personProperties() const {
  if (const auto* step = std::get_if<OnboardingStepViewed>(&payload_)) {
    // A step viewed in any other context returns an empty map, so it leaves the person's version
    // and path alone.
    if (step->context != OnboardingAnalytics::Context::onboarding) return {};
    return onboardingPerson(step->path);
  }
  if (const auto* chosen = std::get_if<OnboardingPathChosen>(&payload_)) return onboardingPerson(chosen->path);
  if (const auto* completed = std::get_if<OnboardingCompleted>(&payload_)) {
    AnalyticsProperties properties = onboardingPerson(completed->path);
    properties.insert_or_assign("is_onboarding_completed", true);
    return properties;
  }
  if (const auto* library = std::get_if<LibrarySizeUpdated>(&payload_)) {
    // The event's two counts again under other keys: messages of 120 is sent as "messages" on the
    // event and as "library_messages" on the person.
    return {{"library_messages", library->messages}, {"library_conversations", library->conversations}};
  }
  // The facade turns this empty map into none, unless the caller's own person properties fill it.
  return {};
}

AnalyticsProperties ProductAnalyticsEvent::personPropertiesOnce(const runtime::Clock& clock) const {
  if (const auto* installed = std::get_if<AppInstalled>(&payload_)) {
    return installed->attribution ? installed->attribution->properties() : AnalyticsProperties{};
  }
  if (std::holds_alternative<OnboardingCompleted>(payload_)) {
    // The time comes from the clock passed in, which for the facade is its queue's, so a virtual
    // clock gives a fixed result. As a set-once property the first completion's time stays, while
    // the path in personProperties() follows the latest completion.
    return {{"onboarding_completed_timestamp", utcSeconds(clock.date())}};
  }
  return {};
}

}  // namespace pandrel::analytics
