/*
 * Decodes a screen from its JSON text, trying a table of retired names first and the current raw
 * values second, so text written under an old name still reads.
 */
#include "journeys/screenshot_page.h"

#include <map>
#include <string>

namespace pandrel::journeys {

std::optional<ScreenshotPage> pageForFormerName(std::string_view name) {
  // Built once, on the first call; std::less<> lets find take the string_view without making a
  // std::string.
  static const std::map<std::string, ScreenshotPage, std::less<>> kFormerNames = {
      {"messages_list", ScreenshotPage::contacts},
      {"keep_in_touch", ScreenshotPage::contactsCheckIn},
      {"messages_search", ScreenshotPage::contactsSearch},
      {"conversation_insights", ScreenshotPage::conversationChemistry},
      {"agent_chat", ScreenshotPage::conversationAsk},
      {"agent_chat_global", ScreenshotPage::ask},
      {"agent_chat_history", ScreenshotPage::askHistory},
      {"birthday_detail", ScreenshotPage::birthdaysDetail},
  };
  const auto found = kFormerNames.find(name);
  if (found == kFormerNames.end()) return std::nullopt;
  return found->second;
}

}  // namespace pandrel::journeys

namespace pandrel::coding {

journeys::ScreenshotPage JSONCoding<journeys::ScreenshotPage>::decode(const JSONValueReader& reader) {
  const std::string text = reader.readString();
  // No retired name is also a current raw value, so the order of the two lookups changes no result
  // today; an entry reusing a current name would shadow it.
  if (const auto former = journeys::pageForFormerName(text)) return *former;
  if (const auto page = fromRawValue<journeys::ScreenshotPage>(text)) return *page;
  reader.failDataCorrupted("Unknown page " + text);
}

}  // namespace pandrel::coding
