// Fuzzes the attributed-body text extraction and the lossy UTF-8 decoder with arbitrary blobs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "db/message/attributed_body.h"

namespace ab = engine::db::message::attributed_body;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> blob(data, size);

  // The decoded text is valid UTF-8 (decoding it again changes nothing) and at most three bytes per
  // input byte (each replacement stands for at least one byte).
  const std::string decoded = ab::decode_utf8_lossy(blob);
  if (decoded.size() > size * 3) std::abort();
  if (ab::decode_utf8_lossy(bytes_of(decoded)) != decoded) std::abort();

  if (auto text = ab::extract_text(blob)) {
    if (text->empty()) std::abort();  // an empty payload is no text
    if (text->size() > size * 3) std::abort();
    if (ab::decode_utf8_lossy(bytes_of(*text)) != *text) std::abort();
  }
  return 0;
}
