/*
 * Reduces a handle to one comparable string and keeps the process-wide default phone region. A
 * handle is tested for the "urn:" prefix, then for "@", and what remains is treated as a phone
 * number, which the phone-number library formats or which falls back to its bare digits. The
 * normalisers use the region passed to them and do not read the stored default, so callers fetch
 * it themselves. That default is published once through an atomic state, and readers get "US"
 * until it is complete.
 */
#include "normalize.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "text.h"

namespace engine::contacts::normalize {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// The regions the phone-number metadata covers, sorted for binary search.
constexpr std::array<std::string_view, 245> kRegions = {
    "AC", "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AR", "AS", "AT", "AU", "AW", "AX", "AZ", "BA", "BB",
    "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS", "BT", "BW", "BY", "BZ",
    "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CU", "CV", "CW", "CX", "CY",
    "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM",
    "FO", "FR", "GA", "GB", "GD", "GE", "GF", "GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GT", "GU",
    "GW", "GY", "HK", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE",
    "JM", "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI",
    "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK", "ML", "MM", "MN",
    "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG", "NI",
    "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PR", "PS", "PT",
    "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW", "SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK",
    "SL", "SM", "SN", "SO", "SR", "SS", "ST", "SV", "SX", "SY", "SZ", "TA", "TC", "TD", "TG", "TH", "TJ", "TK",
    "TL", "TM", "TN", "TO", "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "US", "UY", "UZ", "VA", "VC", "VE", "VG",
    "VI", "VN", "VU", "WF", "WS", "XK", "YE", "YT", "ZA", "ZM", "ZW",
};

// The once-only cell: 0 unset, 1 being stored, 2 stored. Readers that do not see 2 use "US".
std::atomic<int> g_region_state{0};
// Plain characters, guarded by the state: the thread that moved it from 0 to 1 writes them, and
// readers look at them after seeing 2.
char g_region_code[2] = {'U', 'S'};

// Parses `text` with `region` ("ZZ" for no default region); returns the E.164 text when the number
// parses and is valid.
std::optional<std::string> accept(const std::string& text, const std::string& region) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse(text, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) {
    // Discards whatever the failed attempt left behind before retrying without a region. A first
    // attempt made with "ZZ" is not repeated, as it would fail the same way.
    number.Clear();
    if (region == "ZZ" || util.Parse(text, "ZZ", &number) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
  }
  // Parsing accepts text that merely has the shape of a number; this checks it against the
  // region's numbering rules. Read with "US", "(201) 555-0123" passes and becomes "+12015550123".
  if (!util.IsValidNumber(number)) return std::nullopt;
  std::string out;
  util.Format(number, PhoneNumberUtil::E164, &out);
  return out;
}

}  // namespace

// Matching is exact, so "us" is not found. The table must stay sorted and its declared size must
// equal its entries: a larger size would add empty strings at the end and break the search order.
bool is_known_region(std::string_view code) { return std::binary_search(kRegions.begin(), kRegions.end(), code); }

void set_default_phone_region(const std::optional<std::string>& region) {
  std::string code = "US";
  if (region) {
    std::string t(text::trim(*region));
    for (char& c : t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // " de " arrives here as "DE" and is taken, while "Germany" fails the length test and leaves
    // "US".
    if (t.size() == 2 && is_known_region(t)) code = t;
  }
  int expected = 0;
  // One caller wins the step from 0 to 1; the others return at once without waiting, so they may
  // still read "US" until the winner is done.
  if (!g_region_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  g_region_code[0] = code[0];
  g_region_code[1] = code[1];
  // Release order makes both characters visible to a reader that sees 2 through the acquire load
  // in default_phone_region.
  g_region_state.store(2, std::memory_order_release);
}

std::string default_phone_region() {
  if (g_region_state.load(std::memory_order_acquire) != 2) return "US";
  // The length is given explicitly because the array has no terminating zero.
  return std::string(g_region_code, 2);
}

// Writes the characters without claiming the state first, so no other thread may be using the
// region meanwhile.
void reset_default_phone_region_for_testing() {
  g_region_code[0] = 'U';
  g_region_code[1] = 'S';
  g_region_state.store(0, std::memory_order_release);
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string normalize_phone_number(std::string_view text, std::string_view region) {
  const std::string whole(text);
  std::string_view rest = text::trim_start(text);
  std::optional<std::string> accepted;
  // A leading plus means the country code is in the text, so the region is ignored. The trimmed
  // view serves just this test; the library receives the whole text.
  if (!rest.empty() && rest.front() == '+') {
    accepted = accept(whole, "ZZ");
  } else if (region == "US") {
    accepted = accept(whole, "US");
  } else {
    accepted = accept(whole, std::string(region));
    if (!accepted) accepted = accept(whole, "US");
  }
  if (accepted) return *accepted;
  // Keeps rejected numbers comparable despite their punctuation: "12-34" yields "1234". Rejected
  // text without ASCII digits yields an empty string.
  return digits_only(text);
}

std::string normalize_handle(std::string_view text, std::string_view region) {
  std::string_view rest = text::trim_start(text);
  if (rest.size() >= 4) {
    bool urn = true;
    constexpr std::string_view kUrn = "urn:";
    for (size_t i = 0; i < 4; ++i) {
      char c = rest[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) urn = false;
    }
    // Tested before the "@" rule, so a URN containing "@" keeps its letter case. The prefix is
    // also left as written: "URN:Ab" is not turned into "urn:ab".
    if (urn) return std::string(text::trim(text));
  }
  if (text.find('@') != std::string_view::npos) return text::to_lower_full(text::trim(text));
  return normalize_phone_number(text, region);
}

}  // namespace engine::contacts::normalize
