// The one canonical form of a handle (phone number, e-mail address or "urn:" identifier), and the
// process-wide default phone region that decides how a number written without a country code is read.
//
// Every comparison or map key by handle goes through `normalize_handle`. The normalisers are pure
// functions and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::contacts::normalize {

// Fixes the process-wide default region, once: the first call stores its code and later calls change
// nothing. The text is trimmed and upper-cased (ASCII); an absent, blank or unknown code stores "US".
// Never fails; safe to call from any thread.
void set_default_phone_region(const std::optional<std::string>& region);

// The stored default region, or "US" while none is stored (also while a first call is still storing).
std::string default_phone_region();

// Whether `code` is one of the two-letter regions the phone-number metadata knows (upper case).
bool is_known_region(std::string_view code);

// The canonical handle: "urn:" handles (any letter case) trimmed; text containing "@" trimmed and
// fully lower-cased; anything else through `normalize_phone_number`. May be empty.
std::string normalize_handle(std::string_view text, std::string_view region);

// E.164 ("+", country code, national number) when the phone-number library accepts the text as a valid
// number (read with `region`, then with "US", or with no region when the text starts with "+");
// otherwise the text's ASCII digits.
std::string normalize_phone_number(std::string_view text, std::string_view region);

// The ASCII digits 0-9 of `text`, in order.
std::string digits_only(std::string_view text);

// Test support: forgets the stored default region so that the once-only rule can be exercised again.
// Never called by the engine itself.
void reset_default_phone_region_for_testing();

}  // namespace engine::contacts::normalize
