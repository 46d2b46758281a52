/*
 * Turns dotted schema packages, service names and RPC names into C++ spellings using only the
 * argument passed in, with no shared state. The two package functions walk the text one dot at a
 * time and append a piece per word. The service and RPC functions copy the name and change letter
 * case in place, and methodName then runs its result through isReservedWord.
 */
#include "names.h"

#include <cctype>

namespace pandrel::codegen {
namespace {

// The cast matters because the cctype functions have undefined behaviour for negative values other
// than EOF, which a plain char can hold.
bool isUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool isLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
char toUpper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char toLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::string typePrefix(std::string_view package) {
  std::string out;
  std::size_t start = 0;
  // Using <= lets a trailing dot yield one last empty word, so "a." gives "A__"; an empty package
  // gives "_".
  while (start <= package.size()) {
    const std::size_t dot = package.find('.', start);
    std::string word(package.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!word.empty()) word[0] = toUpper(word[0]);
    out += word;
    out += '_';
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string cppNamespace(std::string_view package) {
  std::string out;
  std::size_t start = 0;
  // The extra empty check makes an empty package return an empty string instead of a bare "::".
  while (start <= package.size() && !package.empty()) {
    const std::size_t dot = package.find('.', start);
    out += "::";
    out += package.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string clientServiceName(std::string_view service) {
  std::string out(service);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (isUpper(service[i]) && isUpper(service[i - 1])) out[i] = toLower(out[i]);
  }
  return out;
}

std::string methodName(std::string_view rpc) {
  std::string out(rpc);
  // Lower-case the leading run of capitals; when the run is followed by a lower-case letter its
  // last capital starts the next word ("AIConfig": "ai" + "Config").
  std::size_t run = 0;
  while (run < out.size() && isUpper(out[run])) ++run;
  std::size_t lowerUpTo = run;
  // A run of one is lowered whole, so "GetConfig" has run 1 and becomes "getConfig". "AIConfig"
  // has run 3 and lowers just two letters, while "URL" ends with its run and lowers all three.
  if (run > 1 && run < out.size() && isLower(out[run])) lowerUpTo = run - 1;
  for (std::size_t i = 0; i < lowerUpTo; ++i) out[i] = toLower(out[i]);
  // The check must follow the lowering, since the match is case-sensitive: "Delete" is not in the
  // list but "delete" is.
  if (isReservedWord(out)) out += '_';
  return out;
}

bool isReservedWord(std::string_view word) {
  // C++ keywords, plus the generated clients' own member name.
  static constexpr std::string_view kKeywords[] = {
      "alignas",   "alignof",      "and",          "and_eq",     "asm",          "auto",       "bitand",
      "bitor",     "bool",         "break",        "case",       "catch",        "char",       "char8_t",
      "char16_t",  "char32_t",     "class",        "compl",      "concept",      "const",      "consteval",
      "constexpr", "constinit",    "const_cast",   "continue",   "co_await",     "co_return",  "co_yield",
      "decltype",  "default",      "delete",       "do",         "double",       "dynamic_cast", "else",
      "enum",      "explicit",     "export",       "extern",     "false",        "float",      "for",
      "friend",    "goto",         "if",           "inline",     "int",          "long",       "mutable",
      "namespace", "new",          "noexcept",     "not",        "not_eq",       "nullptr",    "operator",
      "or",        "or_eq",        "private",      "protected",  "public",       "register",   "reinterpret_cast",
      "requires",  "return",       "short",        "signed",     "sizeof",       "static",     "static_assert",
      "static_cast", "struct",     "switch",       "template",   "this",         "thread_local", "throw",
      "true",      "try",          "typedef",      "typeid",     "typename",     "union",      "unsigned",
      "using",     "virtual",      "void",         "volatile",   "wchar_t",      "while",      "xor",
      "xor_eq",    "final",        "override",     "import",     "module",       "client",
  };
  for (std::string_view k : kKeywords) {
    if (k == word) return true;
  }
  return false;
}

}  // namespace pandrel::codegen
