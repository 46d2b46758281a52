// The product's screen names and their qualifier, shared by journey event details and analytics
// events. A page reads from JSON also under its former names ("agent_chat_history" reads as
// askHistory) but is always written, and built from text, under its current one.
#pragma once

#include <array>
#include <string_view>

#include "core/json_coding.h"
#include "core/raw_value_enum.h"

namespace pandrel::journeys {

enum class ScreenshotPage {
  home, contacts, contactsCheckIn, contactsSearch, profile, conversationMessages, conversationAnalytics,
  conversationChemistry, conversationTimeline, conversationSearch, conversationAsk, conversationBookmarks,
  conversationWordCloud, conversationActivityHistory, ask, askHistory, search, weeklyWrapped, profileWordCloud,
  profileActivityHistory, profileMessagesOverTime, profileContactsMap, profileTopContacts, bookmarks, birthdays,
  birthdaysDetail, settings, universe, agentAccess, shareCards, setupJourney, exportChat, exportBirthdays, export_,
  chemistry, other
};

// `none` is the empty text.
enum class ScreenshotQualifier { none, individual, group };

// The page a former name now means, or none.
std::optional<ScreenshotPage> pageForFormerName(std::string_view name);

}  // namespace pandrel::journeys

namespace pandrel {
PANDREL_RAW_VALUES(journeys::ScreenshotPage, "ScreenshotPage", "home", "contacts", "contacts_check_in",
                   "contacts_search", "profile", "conversation_messages", "conversation_analytics",
                   "conversation_chemistry", "conversation_timeline", "conversation_search", "conversation_ask",
                   "conversation_bookmarks", "conversation_word_cloud", "conversation_activity_history", "ask",
                   "ask_history", "search", "weekly_wrapped", "profile_word_cloud", "profile_activity_history",
                   "profile_messages_over_time", "profile_contacts_map", "profile_top_contacts", "bookmarks",
                   "birthdays", "birthdays_detail", "settings", "universe", "agent_access", "share_cards",
                   "setup_journey", "export_chat", "export_birthdays", "export", "chemistry", "other");
PANDREL_RAW_VALUES(journeys::ScreenshotQualifier, "ScreenshotQualifier", "", "individual", "group");

namespace coding {
// Pages read their former names too; an unknown text is "Unknown page <text>".
template <>
struct JSONCoding<journeys::ScreenshotPage> {
  static journeys::ScreenshotPage decode(const JSONValueReader& reader);
  static void encode(JSONValueWriter& writer, journeys::ScreenshotPage page) { writer.writeString(rawValue(page)); }
};
}  // namespace coding
}  // namespace pandrel
