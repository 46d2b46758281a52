/*
 * Reads an RSS update feed into a list of releases and picks the newest one above the running
 * version. Expat drives the parse: its start, text and end handlers share one ParseState, which
 * tracks the element depth and gathers an item's fields until the item closes and is either kept
 * or counted as skipped. A fault in one item costs only that item, while a fault in the document's
 * structure ends the parse with an AppcastError. Version texts are checked and compared by the
 * same two functions during parsing and selection.
 */
#include "appcast.h"

#include <expat.h>

#include <charconv>
#include <memory>

namespace pandrel::shell {
namespace {

constexpr std::size_t kMaxItems = 1000;
constexpr std::size_t kMaxFieldBytes = 4096;
// Expat joins namespace and local name with this character, so the parser's creation and
// namespaced() must use the same one. Elements without a namespace arrive as the bare name.
constexpr char kSeparator = '|';

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// The element being read, by its expanded name ("urn:pandrel:update|version" or "item").
enum class Field { none, title, version, shortVersion };

struct ParseState {
  XML_Parser parser = nullptr;
  Appcast appcast;
  int depth = 0;
  int itemDepth = -1;  // the depth of the open <item>, -1 outside one
  bool itemInvalid = false;
  bool hasEnclosure = false;
  AppcastItem item;
  Field field = Field::none;
  std::string text;
  std::string failure;

  // Keeps the first reason, since Expat may still deliver a callback after a stop. XML_FALSE makes
  // the stop final, so XML_Parse returns an error.
  void fail(std::string reason) {
    if (failure.empty()) failure = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }
};

std::string namespaced(std::string_view local) {
  return std::string(kAppcastNamespace) + kSeparator + std::string(local);
}

bool isHTTPURL(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string trimmedText(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// Runs when an item closes. Title and versions are trimmed first, so the checks see the final
// text; the URL and signature are taken as they came. A valid item beyond kMaxItems counts as
// skipped too.
void finishItem(ParseState& state) {
  AppcastItem& item = state.item;
  item.title = trimmedText(item.title);
  item.version = trimmedText(item.version);
  item.displayVersion = trimmedText(item.displayVersion);
  if (item.displayVersion.empty()) item.displayVersion = item.version;
  const bool usable = !state.itemInvalid && state.hasEnclosure && isVersionText(item.version) &&
                      isHTTPURL(item.archiveURL) && !item.edSignature.empty();
  if (usable && state.appcast.items.size() < kMaxItems) {
    state.appcast.items.push_back(std::move(item));
  } else {
    ++state.appcast.skippedItems;
  }
  // Nothing may carry over to the next item, such as a signature it does not have itself.
  item = AppcastItem{};
  state.itemInvalid = false;
  state.hasEnclosure = false;
}

void readEnclosure(ParseState& state, const XML_Char** attributes) {
  if (state.hasEnclosure) {  // one archive per release
    state.itemInvalid = true;
    return;
  }
  state.hasEnclosure = true;
  const std::string signatureName = namespaced("edSignature");
  // Expat passes names and values alternately, ended by a null name, hence the step of two.
  for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
    const std::string_view name = attribute[0];
    const std::string_view value = attribute[1];
    // The size limit covers every attribute, including those not read below.
    if (value.size() > kMaxFieldBytes) {
      state.itemInvalid = true;
    } else if (name == "url") {
      state.item.archiveURL = value;
    } else if (name == "length") {
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      // from_chars stops at the first non-digit, so "12a" parses as 12 with `end` short of the
      // text's end; that, a sign or an overflow rejects the item.
      if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
        state.itemInvalid = true;
      } else {
        state.item.archiveLength = length;
      }
    } else if (name == signatureName) {
      state.item.edSignature = value;
    }
  }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(data);
  ++state.depth;
  const std::string_view element = name;
  if (state.depth == 1 && element != "rss") return state.fail("not an rss document");
  if (element == "item") {
    if (state.itemDepth >= 0) return state.fail("nested item");
    state.itemDepth = state.depth;
    return;
  }
  // Only direct children of an item count. With rss at depth 1, channel at 2 and item at 3, a
  // title at 4 is read, while the channel's own title at 3 is ignored.
  if (state.itemDepth < 0 || state.depth != state.itemDepth + 1) return;
  state.text.clear();
  if (element == "title") {
    state.field = Field::title;
  } else if (element == namespaced("version")) {
    state.field = Field::version;
  } else if (element == namespaced("shortVersionString")) {
    state.field = Field::shortVersion;
  } else if (element == "enclosure") {
    readEnclosure(state, attributes);
  }
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& state = *static_cast<ParseState*>(data);
  // The depth test keeps a field open across nested elements: `<title>a<b>c</b></title>` yields
  // "ac". If a field is repeated in an item, the last one wins.
  if (state.field != Field::none && state.depth == state.itemDepth + 1) {
    if (state.text.size() > kMaxFieldBytes) state.itemInvalid = true;
    switch (state.field) {
      case Field::title: state.item.title = state.text; break;
      case Field::version: state.item.version = state.text; break;
      case Field::shortVersion: state.item.displayVersion = state.text; break;
      case Field::none: break;
    }
    state.field = Field::none;
  }
  if (state.depth == state.itemDepth && std::string_view(name) == "item") {
    state.itemDepth = -1;
    finishItem(state);
  }
  // Lowered last, so that an element's end is judged at the same depth as its start.
  --state.depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<ParseState*>(data);
  if (state.field == Field::none) return;
  // Expat may deliver one text in several pieces, so they are added up. One byte over the limit is
  // still stored for onEnd to notice: with 4000 bytes held, 97 more are stored and rejected there,
  // while 98 are dropped and rejected here.
  if (state.text.size() + static_cast<std::size_t>(length) > kMaxFieldBytes + 1) {
    state.itemInvalid = true;
    return;
  }
  state.text.append(text, static_cast<std::size_t>(length));
}

// Entities are declared in a document type, so refusing it keeps a feed from defining text that
// expands.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ParseState*>(data)->fail("document type declarations are not accepted");
}

}  // namespace

Appcast parseAppcast(std::string_view document) {
  // Checked before parsing, which also keeps the length within the int that XML_Parse takes.
  if (document.size() > kAppcastMaxBytes) throw AppcastError("the feed is larger than 1 MiB");
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) throw AppcastError("out of memory");
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  const XML_Status status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
  // A handler's own reason goes first, because after a stop Expat reports only that parsing was
  // aborted.
  if (!state.failure.empty()) throw AppcastError(state.failure);
  if (status != XML_STATUS_OK) throw AppcastError(XML_ErrorString(XML_GetErrorCode(parser.get())));
  return std::move(state.appcast);
}

// Accepts digits separated by single dots, up to 64 characters: "1.20.3" passes, while ".1",
// "1..2", "1." and "1.2b" fail.
bool isVersionText(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  bool digitBefore = false;
  for (const char c : version) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// Returns -1, 0 or 1, and 0 also when either text is not a version. Parts are compared as numbers:
// "1.10" is above "1.9" because 10 has more digits.
int compareVersions(std::string_view a, std::string_view b) {
  if (!isVersionText(a) || !isVersionText(b)) return 0;
  while (!a.empty() || !b.empty()) {
    // Cuts the next number off the front of the text: "1.02" gives "1", then "2". A text that has
    // run out gives an empty number.
    auto next = [](std::string_view& text) {
      const std::size_t dot = text.find('.');
      std::string_view number = text.substr(0, dot);
      text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
      while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
      return number;
    };
    const std::string_view x = next(a);
    const std::string_view y = next(b);
    // Numbers without leading zeros compare by length first, then digit by digit: no overflow.
    const std::string_view left = x.empty() ? "0" : x;
    // A missing part counts as zero, so "1.2" equals "1.2.0".
    const std::string_view right = y.empty() ? "0" : y;
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    if (const int order = left.compare(right); order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}

std::optional<AppcastItem> newestUpdate(const Appcast& appcast, std::string_view runningVersion) {
  // A build that does not know its own version is never offered another.
  if (!isVersionText(runningVersion)) return std::nullopt;
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : appcast.items) {
    if (compareVersions(item.version, runningVersion) <= 0) continue;
    // The strict comparison keeps the item listed first when two have equal versions.
    if (best == nullptr || compareVersions(item.version, best->version) > 0) best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace pandrel::shell
