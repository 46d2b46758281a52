/*
 * Builds the SQL predicate by filling an alias into a text template that is trimmed once and then
 * kept, and applies the same rule to a single message's fields without SQL. The two paths share no
 * code, so a change to the rule must be made in both.
 */
#include "message_count_sql.h"

#include <array>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "message_count_resource.h"

namespace pandrel::embeddings {
namespace {

constexpr std::string_view kPlaceholder = "{message}";
// Must match the NOT IN list in the template.
constexpr std::array<std::int32_t, 2> kExcludedItemTypes = {2, 3};

// The resource's text with outer white space and line breaks removed. A resource that is not
// UTF-8 is a packaging fault: no predicate can be made from it.
std::string loadTemplate() {
  const std::string_view bytes = messageCountResource();
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t begin = -1;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // Moves i past one whole character, so `at` is its first byte and i the byte after it. For " a
    // b\n" begin is 1 and end is 4, giving "a b": inner white space stays.
    U8_NEXT(s, i, length, c);
    if (c < 0) throw std::logic_error("the message-count.sql resource is not UTF-8 text");
    if (u_isUWhiteSpace(c)) continue;
    if (begin < 0) begin = at;
    end = i;
  }
  if (begin < 0) return {};
  return std::string(bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

}  // namespace

const std::string& MessageCountSQL::templateText() {
  // Initialised once even with concurrent callers; if loading throws, the next call tries again.
  static const std::string kTemplate = loadTemplate();
  return kTemplate;
}

std::string MessageCountSQL::predicate(std::optional<std::string_view> messageAlias) {
  // An empty alias still adds the dot; only an absent one leaves columns bare.
  const std::string replacement = messageAlias ? std::string(*messageAlias) + "." : std::string();
  const std::string& text = templateText();
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, from)) {
    out.append(text, from, at - from);
    out += replacement;
    // Continues after the placeholder in the template, so inserted text is never searched.
    from = at + kPlaceholder.size();
  }
  out.append(text, from);
  return out;
}

bool MessageCountSQL::counts(bool isSystemMessage, std::optional<std::int32_t> groupActionType, std::int32_t itemType) {
  if (isSystemMessage) return false;
  if (groupActionType && *groupActionType != 0) return false;
  for (const std::int32_t excluded : kExcludedItemTypes) {
    if (itemType == excluded) return false;
  }
  return true;
}

}  // namespace pandrel::embeddings
