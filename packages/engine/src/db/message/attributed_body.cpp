/*
 * Finds the text of a message in a raw archive blob and decodes it, replacing bad bytes instead of
 * failing on them. A row read goes through text_or_attributed_body, which takes both columns,
 * prefers the text and only then hands the blob to extract_text; that locates the payload and
 * passes its bytes to decode_utf8_lossy. The functions share no state, and the blob is viewed
 * rather than copied until the decoded string is built.
 */
#include "db/message/attributed_body.h"

namespace engine::db::message::attributed_body {
namespace {

constexpr std::uint8_t kMarker0 = 0x01;
constexpr std::uint8_t kMarker1 = 0x2B;  // the typedstream type of a byte string, '+'
constexpr std::uint8_t kLength16 = 0x81;
constexpr std::uint8_t kLength32 = 0x82;

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of ASCII bytes in one go.
    std::size_t run = i;
    while (run < n && bytes[run] < 0x80) run++;
    if (run > i) {
      out.append(reinterpret_cast<const char*>(bytes.data()) + i, run - i);
      i = run;
      continue;
    }
    const std::uint8_t c = bytes[i];
    // Expected length and the allowed range of the second byte (Unicode Table 3-7).
    std::size_t len = 0;
    // The second byte's range is narrowed for four lead bytes: 0xE0 and 0xF0 exclude overlong
    // forms, 0xED excludes surrogates and 0xF4 excludes code points above U+10FFFF. For ED A0 80
    // the A0 exceeds 0x9F, so the three bytes are replaced one by one.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      append_replacement(out);  // a stray continuation byte or a byte that never starts a sequence
      i++;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; k++) {
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      append_replacement(out);  // the maximal valid prefix becomes one replacement character
    }
    // k is at least 1, so the loop always advances. For E2 82 41 it stops at 2, which leaves the
    // 0x41 to be read again as ASCII.
    i += k;
  }
  return out;
}

std::optional<std::string> extract_text(std::span<const std::uint8_t> blob) {
  const std::size_t length = blob.size();
  if (length < 2) return std::nullopt;
  std::size_t i = 0;
  for (;; i++) {
    if (i + 1 >= length) return std::nullopt;
    if (blob[i] == kMarker0 && blob[i + 1] == kMarker1) break;
  }
  if (i + 2 >= length) return std::nullopt;  // no length byte after the marker
  const std::uint8_t l = blob[i + 2];
  // Cannot wrap, because the check above leaves i + 3 <= length.
  const std::size_t remaining = length - i - 3;
  std::size_t n = 0;
  std::size_t start = 0;
  if (l == kLength16) {
    if (remaining < 2) return std::nullopt;
    n = static_cast<std::size_t>(blob[i + 3]) | (static_cast<std::size_t>(blob[i + 4]) << 8);
    start = i + 5;
  } else if (l == kLength32) {
    if (remaining < 4) return std::nullopt;
    n = static_cast<std::size_t>(blob[i + 3]) | (static_cast<std::size_t>(blob[i + 4]) << 8) |
        (static_cast<std::size_t>(blob[i + 5]) << 16) | (static_cast<std::size_t>(blob[i + 6]) << 24);
    start = i + 7;
  } else if (l < 0x80) {
    n = l;
    start = i + 3;
  } else {
    return std::nullopt;
  }
  // start never exceeds length here, so the subtraction cannot wrap; testing start + n instead
  // could overflow for a large 32-bit length where std::size_t has 32 bits.
  if (n > length - start) return std::nullopt;
  if (n == 0) return std::nullopt;
  return decode_utf8_lossy(blob.subspan(start, n));
}

SqlResult<std::optional<std::span<const std::uint8_t>>> read_blob(const Statement& row, int position) {
  using Bytes = std::optional<std::span<const std::uint8_t>>;
  if (position < 0 || position >= row.column_count())
    return SqliteError::other("invalid column index: " + std::to_string(position));
  const int type = row.column_type(position);
  if (type == SQLITE_NULL) return Bytes{};
  if (type != SQLITE_BLOB) {
    const char* name = type == SQLITE_INTEGER ? "Integer" : type == SQLITE_FLOAT ? "Real" : "Text";
    return SqliteError::invalid_column_type(position, row.column_name(position), name);
  }
  return Bytes{row.raw_bytes(position)};
}

SqlResult<std::optional<std::string>> text_or_attributed_body(const Statement& row, int text_position,
                                                              int body_position) {
  auto text = row.get_optional_text(text_position);
  if (!text) return text.error();
  // The body is read before the choice is made, so a body of the wrong type is an error even when
  // the text would win.
  auto body = read_blob(row, body_position);
  if (!body) return body.error();
  if (!*body) return std::move(*text);
  if (*text) return std::move(*text);
  return extract_text(**body);
}

}  // namespace engine::db::message::attributed_body
