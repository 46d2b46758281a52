// Texts from outside the program (a service's error, the name a phone gives itself, a key a
// service chose) made safe to print: nothing the tool writes to a terminal may carry a control
// character that another party chose, which could move the cursor, rewrite earlier lines or set
// the window's title.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pandrel::cli {

// `text` with every control character written as an escape: the C0 characters and DEL ("\n",
// "\r", "\t", "\x1b", "\x7f"), the C1 characters U+0080 to U+009F ("\u009b"), and every byte
// that is not part of well-formed UTF-8 ("\xff"); the backslash is doubled so that an escape
// cannot be forged. Printable UTF-8 passes unchanged.
std::string terminalSafe(std::string_view text);

// The JSON text of `json` as the tool prints it (two-space indents, bytes that are not UTF-8
// replaced by U+FFFD), with DEL and the C1 characters also written as \u escapes; JSON's own
// escaping covers only the C0 characters. The text stays valid JSON of the same value.
std::string jsonForTerminal(const nlohmann::ordered_json& json);

}  // namespace pandrel::cli
