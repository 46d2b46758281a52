// Unpacking part payloads: the single-document form and the packed form, cut short or overlong.
#include "bundle_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pandrel::cli::bundle_reader {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds a packed payload from the numbers it is given, without measuring the documents, so a test
// can state a wrong count or length.
std::vector<std::uint8_t> packed(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::string>>& pages) {
  std::vector<std::uint8_t> out = bytes(kPackedPartMagic);
  auto u32 = [&](std::uint32_t v) {
    // Highest byte first, the order readU32 expects.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  u32(count);
  for (const auto& [length, document] : pages) {
    u32(length);
    out.insert(out.end(), document.begin(), document.end());
  }
  return out;
}

TEST(UnpackPayload, SingleDocumentIsThePayloadItself) {
  auto payload = bytes(R"({"version":2})");
  EXPECT_EQ(unpackPayload(payload), (std::vector<std::string_view>{R"({"version":2})"}));
}

TEST(UnpackPayload, PackedPagesComeBackInOrder) {
  auto payload = packed(2, {{3, "{a}"}, {5, "{bcd}"}});
  // 26 bytes of magic, 4 of count, then 4 + 3 and 4 + 5 for the two pages make 46.
  EXPECT_EQ(payload.size(), 46u);
  EXPECT_EQ(unpackPayload(payload), (std::vector<std::string_view>{"{a}", "{bcd}"}));
}

TEST(UnpackPayload, MalformedPackedPayloadsAreRejected) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string message;
  };
  auto cutCount = bytes(kPackedPartMagic);
  // Leaves one byte where the count needs four.
  cutCount.push_back(0);
  auto trailing = packed(1, {{3, "{a}"}});
  trailing.push_back('x');
  // Each case breaks a different check in unpackPayload. The length 0xFFFFFFFF makes sure that the
  // bounds test does not wrap around.
  const std::vector<Case> cases = {
      {"count cut short", cutCount, "ends before its page count"},
      {"length missing", packed(2, {{3, "{a}"}}), "ends before the length of page 1"},
      {"length beyond the end", packed(1, {{9, "{a}"}}), "ends inside page 0"},
      {"huge length", packed(1, {{0xFFFFFFFFu, "{a}"}}), "ends inside page 0"},
      {"bytes after the last page", trailing, "bytes after its last page"},
  };
  for (const Case& c : cases) {
    try {
      unpackPayload(c.payload);
      // Reached only if nothing was thrown. The failure is recorded without ending the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& error) {
      // Compares only part of the message, enough to tell which check fired.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace pandrel::cli::bundle_reader
