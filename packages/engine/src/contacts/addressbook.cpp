/*
 * Finds the contact stores below an address book folder and turns the rows of one store into
 * ContactRecords. load_contacts runs one query that gives a row per contact, with phones and
 * emails each packed into a single text column. The name columns pass through read_name into
 * compose_display_name, and the packed columns are split and normalized by the two collect
 * functions. A failed folder walk only shortens the list of stores, while a failed prepare, column
 * lookup or step ends the load with an error.
 */
#include "addressbook.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <mutex>
#include <system_error>

#include "../logging.h"
#include "normalize.h"
#include "text.h"

namespace engine::contacts::addressbook {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "engine::contacts::addressbook";

// Emails come from a subquery because joining them beside the phones would repeat each phone once
// per email. Phones are packed with GROUP_CONCAT's default comma and emails with char(31); the
// collect functions below must split on the same separators. The LEFT JOIN keeps contacts that
// have no phone.
constexpr const char* kContactQuery =
    "SELECT ZABCDRECORD.Z_PK as contact_id, ZABCDRECORD.ZUNIQUEID as unique_id, "
    "ZABCDRECORD.ZFIRSTNAME as first_name, ZABCDRECORD.ZMIDDLENAME as middle_name, "
    "ZABCDRECORD.ZLASTNAME as last_name, ZABCDRECORD.ZORGANIZATION as organization, "
    "ZABCDRECORD.ZNAME as composite_name, ZABCDRECORD.ZDISPLAYFLAGS as display_flags, "
    "GROUP_CONCAT(ZABCDPHONENUMBER.ZFULLNUMBER) as phones, "
    "(SELECT GROUP_CONCAT(ZABCDEMAILADDRESS.ZADDRESSNORMALIZED, char(31)) "
    "FROM ZABCDEMAILADDRESS WHERE ZABCDEMAILADDRESS.ZOWNER = ZABCDRECORD.Z_PK) as emails\n"
    "FROM ZABCDRECORD\n"
    "LEFT JOIN ZABCDPHONENUMBER ON ZABCDRECORD.Z_PK = ZABCDPHONENUMBER.ZOWNER\n"
    "WHERE ZABCDRECORD.ZFIRSTNAME IS NOT NULL\n"
    "OR ZABCDRECORD.ZMIDDLENAME IS NOT NULL\n"
    "OR ZABCDRECORD.ZLASTNAME IS NOT NULL\n"
    "OR ZABCDRECORD.ZORGANIZATION IS NOT NULL\n"
    "OR ZABCDRECORD.ZNAME IS NOT NULL\n"
    "GROUP BY ZABCDRECORD.Z_PK\n"
    "ORDER BY ZABCDRECORD.Z_PK ASC";

// The name-script table: the first pattern that every name part matches decides the separator and the
// default order.
struct ScriptRule {
  const char* pattern;
  std::string_view separator;
  bool family_first;
};
// The order matters: a name all in Katakana also matches the second pattern, which would join its
// parts without the middle dot.
constexpr std::array<ScriptRule, 3> kScriptRules = {{
    {"^\\p{scx=Katakana}+$", "\xE3\x83\xBB", true},  // U+30FB KATAKANA MIDDLE DOT
    {"^[\\p{scx=Han}\\p{scx=Hiragana}\\p{scx=Katakana}]+$", "", true},
    {"^\\p{scx=Hangul}+$", "", true},
}};

// The three compiled patterns, built once per process on first use; matchers are made per test.
const std::array<std::unique_ptr<icu::RegexPattern>, 3>& script_patterns() {
  static const std::array<std::unique_ptr<icu::RegexPattern>, 3> patterns = [] {
    std::array<std::unique_ptr<icu::RegexPattern>, 3> out;
    for (size_t i = 0; i < kScriptRules.size(); ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse_error;
      out[i].reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kScriptRules[i].pattern), 0,
                                              parse_error, status));
      // A pattern that fails to compile stays null, which every_part_matches treats as no match,
      // so names fall through to a later rule or to the plain space.
      if (U_FAILURE(status)) out[i].reset();
    }
    return out;
  }();
  return patterns;
}

// Each part must match from end to end, so a single Latin letter or inner space in one part rules
// the script out. An empty list would count as a match; the caller tests only non-empty ones.
bool every_part_matches(const icu::RegexPattern* pattern, const std::vector<std::string_view>& parts) {
  if (!pattern) return false;
  for (std::string_view part : parts) {
    UErrorCode status = U_ZERO_ERROR;
    // Kept in a named variable because the matcher refers to this string rather than copying it,
    // so it must outlive the matcher.
    icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), static_cast<int32_t>(part.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool matched = matcher->matches(status);
    if (U_FAILURE(status) || !matched) return false;
  }
  return true;
}

// A trimmed text column, absent when NULL, unreadable as text, or blank.
std::optional<std::string> read_name(const db::Statement& row, int index) {
  if (index < 0) return std::nullopt;
  auto value = row.get_optional_text(index);
  if (!value.ok() || !value->has_value()) return std::nullopt;
  std::string_view trimmed = text::trim(**value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> compose_display_name(const std::optional<std::string>& first,
                                                const std::optional<std::string>& middle,
                                                const std::optional<std::string>& last,
                                                const std::optional<std::string>& organization,
                                                const std::optional<std::string>& composite,
                                                std::optional<std::int64_t> flags) {
  // The low three bits equal to 1 put the organization ahead of any personal name: flags 0x11 give
  // 1 here, so the order bits in 0x10 are never looked at. Without an organization the name parts
  // are used as usual.
  if (organization && flags && (*flags & 0x07) == 1) return organization;

  // The views point into the caller's optionals, which outlive this call.
  std::vector<std::string_view> parts;
  for (const auto* p : {&first, &middle, &last}) {
    if (*p) parts.push_back(**p);
  }
  if (!parts.empty()) {
    std::string_view separator = " ";
    bool family_first = false;
    const auto& patterns = script_patterns();
    for (size_t i = 0; i < kScriptRules.size(); ++i) {
      if (every_part_matches(patterns[i].get(), parts)) {
        separator = kScriptRules[i].separator;
        family_first = kScriptRules[i].family_first;
        break;
      }
    }
    // Bits 0x38 override only the order; the separator found by script stays. With flags 0x10,
    // first "Ann" and last "Lee" give "Lee Ann"; with 0x20 or no flags they give "Ann Lee". Other
    // values keep the script's default.
    if (flags && (*flags & 0x38) == 0x10) family_first = true;
    else if (flags && (*flags & 0x38) == 0x20) family_first = false;

    std::vector<const std::optional<std::string>*> order =
        family_first ? std::vector<const std::optional<std::string>*>{&last, &first, &middle}
                     : std::vector<const std::optional<std::string>*>{&first, &middle, &last};
    std::string name;
    // Set once a part is written, so separators fall only between parts that are present.
    bool any = false;
    for (const auto* p : order) {
      if (!*p) continue;
      if (any) name += separator;
      name += **p;
      any = true;
    }
    return name;
  }
  if (organization) return organization;
  if (composite) return composite;
  return std::nullopt;
}

// Splits at every `separator` byte sequence, keeping empty pieces.
std::vector<std::string_view> split(std::string_view joined, std::string_view separator) {
  // "a,,b" gives "a", "" and "b", and empty input gives one empty piece, so the result is never
  // empty. The separator must not be empty, or start would stop advancing and the loop would not
  // end.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = joined.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(joined.substr(start));
      return pieces;
    }
    pieces.push_back(joined.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace

// Lists the store directly in the folder first, then those one level below Sources. A folder that
// is missing or cannot be read adds nothing and raises no error, so an empty result does not tell
// the two apart.
std::vector<fs::path> find_addressbook_databases(const fs::path& directory) {
  logging::Span span(logging::Level::Debug, kTarget, "find_addressbook_databases");
  std::vector<fs::path> stores;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kStoreFileName) stores.push_back(directory / kStoreFileName);
  }
  ec.clear();
  const fs::path sources = directory / "Sources";
  for (fs::directory_iterator it(sources, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate error codes keep one unreadable entry from setting ec, which would end the walk
    // over the remaining sources.
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;  // follows symbolic links
    std::error_code inner_ec;
    for (fs::directory_iterator inner(it->path(), inner_ec), inner_end; !inner_ec && inner != inner_end;
         inner.increment(inner_ec)) {
      if (inner->path().filename() == kStoreFileName) stores.push_back(inner->path());
    }
  }
  return stores;
}

// Returns one handle per comma-separated piece, in order, with blanks and duplicates not filtered
// out here.
std::vector<std::string> collect_phone_handles(std::string_view joined) {
  std::vector<std::string> handles;
  for (std::string_view piece : split(joined, ",")) {
    handles.push_back(normalize::normalize_phone_number(text::trim(piece), normalize::default_phone_region()));
  }
  return handles;
}

std::vector<std::string> collect_email_handles(std::string_view joined) {
  std::vector<std::string> handles;
  // 0x1F is the char(31) of the query; "A", that byte and "B" give "a" and "b".
  for (std::string_view piece : split(joined, "\x1F")) handles.push_back(text::to_lower_full(text::trim(piece)));
  return handles;
}

Result<std::vector<ContactRecord>> load_contacts(db::Connection& connection) {
  logging::Span span(logging::Level::Debug, kTarget, "load_contacts");
  auto prepared = connection.prepare(kContactQuery);
  if (!prepared) return to_engine_error(prepared.error());
  db::Statement& statement = *prepared;
  // These names must match the aliases in kContactQuery; contact_id is left out because no code
  // here reads it.
  auto map = db::ColumnMap::resolve(statement, {"unique_id", "first_name", "middle_name", "last_name",
                                                "organization", "composite_name", "display_flags", "phones",
                                                "emails"});
  if (!map) return to_engine_error(map.error());
  const db::ColumnMap& columns = *map;

  std::vector<ContactRecord> records;
  while (true) {
    auto stepped = statement.step();
    // An error midway discards the records gathered so far, so callers never receive a partial
    // list.
    if (!stepped) return to_engine_error(stepped.error());
    if (!*stepped) break;

    // Stays empty when the column is NULL or unreadable, which leaves the name order to the script
    // rules.
    std::optional<std::int64_t> flags;
    if (auto v = statement.get_optional_int64(columns["display_flags"]); v.ok()) flags = *v;
    const auto first = read_name(statement, columns["first_name"]);
    auto display_name =
        compose_display_name(first, read_name(statement, columns["middle_name"]),
                             read_name(statement, columns["last_name"]), read_name(statement, columns["organization"]),
                             read_name(statement, columns["composite_name"]), flags);
    // The query only excludes NULL names; a row whose names are all blank gets this far and is
    // dropped here, along with its phones and emails.
    if (!display_name) continue;

    ContactRecord record;
    record.display_name = std::move(*display_name);
    record.given_name = first;
    record.unique_id = read_name(statement, columns["unique_id"]);
    // GROUP_CONCAT yields NULL for a contact without phones; skipping it avoids a handle made from
    // an empty piece.
    if (auto phones = statement.get_optional_text(columns["phones"]); phones.ok() && phones->has_value())
      record.phones = collect_phone_handles(**phones);
    if (auto emails = statement.get_optional_text(columns["emails"]); emails.ok() && emails->has_value())
      record.emails = collect_email_handles(**emails);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace engine::contacts::addressbook
