// The text of a message held in message.attributedBody, the archived attributed string that newer
// Messages databases keep instead of message.text. The archive is not parsed: the first string payload
// is found by its fixed type marker and length prefix and decoded as UTF-8 with replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/sqlite.h"

namespace engine::db::message::attributed_body {

// The text of the first string payload: the bytes 0x01 0x2B, a length (one byte below 0x80, or 0x81
// and 16 bits, or 0x82 and 32 bits, little-endian) and that many bytes of UTF-8. Only the first marker
// is considered; any malformed, truncated or empty layout gives none. Invalid UTF-8 sequences become
// U+FFFD. Pure; never fails.
std::optional<std::string> extract_text(std::span<const std::uint8_t> blob);

// `bytes` decoded as UTF-8, each invalid sequence (a maximal ill-formed subpart) replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// The blob at `position` of the current row: none for NULL, the bytes (valid until the statement
// steps or resets) for a BLOB; a type error for any other storage class and a column-index error for a
// position beyond the statement's columns.
SqlResult<std::optional<std::span<const std::uint8_t>>> read_blob(const Statement& row, int position);

// The message text of the current row: the text column when the body is NULL or the text is present
// (even empty), else the text extracted from the body. A non-text value or invalid UTF-8 in the text
// column, or a body that is neither NULL nor a BLOB, is an error.
SqlResult<std::optional<std::string>> text_or_attributed_body(const Statement& row, int text_position,
                                                              int body_position);

}  // namespace engine::db::message::attributed_body
