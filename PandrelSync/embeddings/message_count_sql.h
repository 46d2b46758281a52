// MessageCountSQL: which rows of the Messages database's `message` table count as messages, in two
// forms that agree: a SQL predicate for any alias of the table, and a test of one message's fields.
// A row counts unless it is a system message, a group action (type present and not 0), or of item
// type 2 or 3; NULL reads as 0 in each column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel::embeddings {

class MessageCountSQL {
 public:
  // The predicate for the message table named `messageAlias` ("m" gives "COALESCE(m.is_system_message,
  // 0) = 0" and so on, three lines joined by line feeds, no trailing one); without an alias the
  // columns are unqualified. The alias is a plain SQL identifier chosen by the calling code, never
  // outside input. The template, a resource compiled into the library, is loaded once.
  static std::string predicate(std::optional<std::string_view> messageAlias);

  // True when a message with these fields counts. A NULL item type is 0.
  static bool counts(bool isSystemMessage, std::optional<std::int32_t> groupActionType, std::int32_t itemType);

  // The trimmed template, with its "{message}" placeholders.
  static const std::string& templateText();
};

}  // namespace pandrel::embeddings
