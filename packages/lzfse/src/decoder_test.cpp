/*
 * Exercises the LZFSE decoder against stored reference streams, hand-assembled blocks and
 * deliberately damaged headers. Small builders put together raw, LZVN, "bvx2" and "bvx1" streams
 * byte by byte; the tests then pass them to decode, decode_into or decoded_size_bound and check
 * the output, the error text or the bound. Most damage starts from a stream that is first shown to
 * decode, so a later refusal can be put down to the one changed field. The bit-field helpers work
 * on the first block of a stream and expect it to be "bvx2".
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "block_writer.h"
#include "format.h"
#include "fse.h"
#include "lzfse/lzfse.h"
#include "test_vectors.h"

namespace pandrel::lzfse {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes input(const std::string& name) { return read_file(kVectors / "in" / name); }
Bytes reference(const std::string& name) { return read_file(kVectors / "ref" / (name + ".lzfse")); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The write position is kept as an offset, not a pointer, because resize may reallocate the buffer
// and leave an earlier pointer dangling.
void append_u32(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  format::store_u32(out.data() + at, v);
}

// Pairs each file in the "in" directory with its ".lzfse" twin in "ref", so a new input file also
// needs a reference stream and a new count below.
TEST(LzfseDecoder, DecodesEveryReferenceStream) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kVectors / "in")) {
    const auto name = entry.path().filename().string();
    const DecodeResult result = decode(reference(name));
    ASSERT_TRUE(result.ok) << name << ": " << result.error;
    EXPECT_TRUE(result.output == read_file(entry.path())) << name;
    EXPECT_TRUE(result.error.empty());
    ++count;
  }
  // Without the count, an empty vector directory would let the test pass with nothing decoded.
  EXPECT_EQ(count, 10);
}

TEST(LzfseDecoder, RejectsEveryTruncation) {
  // Whole streams of every block kind; the larger ones cut at every header byte and then in steps.
  for (const char* name : {"empty.bin", "one-byte.bin", "short-text.bin", "small-page.json", "repeat-pattern.bin",
                           "zeros-1m.bin", "page-64k.json"}) {
    const Bytes stream = reference(name);
    // The bound is strict, so the whole stream is never tried, but a cut that loses only part of
    // the final end-of-stream magic is, at least for streams up to 400 bytes. Past byte 400 the
    // step of 7 keeps the number of decodes down on the larger streams.
    for (std::size_t n = 0; n < stream.size(); n += (n < 400 ? 1 : 7)) {
      const DecodeResult result = decode(std::span(stream.data(), n));
      EXPECT_FALSE(result.ok) << name << " cut at " << n;
      EXPECT_FALSE(result.error.empty());
      // A failed decode must hand back no partial output, even when whole blocks came before the
      // cut.
      EXPECT_TRUE(result.output.empty());
    }
  }
}

// A stream has to end with exactly one end-of-stream block and nothing after it. Zero bytes of
// input is therefore an error, unlike the stream of an empty file, which still carries its end
// marker.
TEST(LzfseDecoder, RejectsBadFraming) {
  const Bytes one = reference("one-byte.bin");
  Bytes trailing = one;
  trailing.push_back(0);
  Bytes unknown = one;
  // Only the fourth magic byte changes, giving "bvxZ", so a decoder that checked just the "bvx"
  // prefix would be caught.
  unknown[3] = 'Z';
  const Bytes eos_only = bytes_of("bvx$");
  Bytes twice = eos_only;
  twice.insert(twice.end(), eos_only.begin(), eos_only.end());
  for (const auto& [what, stream] : std::vector<std::pair<std::string, Bytes>>{
           {"empty", {}}, {"trailing byte", trailing}, {"unknown magic", unknown}, {"two ends", twice}}) {
    EXPECT_FALSE(decode(stream).ok) << what;
  }
}

TEST(LzfseDecoder, HonoursTheOutputLimit) {
  const Bytes stream = reference("zeros-1m.bin");
  // The limit is inclusive: the output is 1048576 bytes, so a limit of that size passes and
  // 1048575 fails.
  EXPECT_TRUE(decode(stream, 1048576).ok);
  const DecodeResult limited = decode(stream, 1048575);
  EXPECT_FALSE(limited.ok);
  EXPECT_EQ(limited.error, "output larger than the allowed size");
  EXPECT_FALSE(decode(reference("one-byte.bin"), 0).ok);
  // A limit of zero still accepts a stream that produces nothing; it does not mean "no limit".
  EXPECT_TRUE(decode(reference("empty.bin"), 0).ok);
}

TEST(LzfseDecoder, DecodesIntoACallersBufferOfExactlyTheOutputSize) {
  // An exact-size buffer has no room for the fast copies' overshoot, so the last matches of each
  // stream take the exact path; a buffer one byte short must be refused, not overrun (ASan).
  for (const auto& entry : std::filesystem::directory_iterator(kVectors / "in")) {
    const auto name = entry.path().filename().string();
    const Bytes stream = reference(name);
    const Bytes expected = read_file(entry.path());
    // For well-formed streams the bound is the exact output size, which is what lets a caller
    // allocate from it and then use decode_into.
    ASSERT_EQ(decoded_size_bound(stream), expected.size()) << name;

    // A separate heap allocation of the exact size puts the end of the output at the end of the
    // allocation, where ASan can see a write one byte too far. For the empty file this is a valid
    // zero-length array.
    auto exact = std::make_unique<std::uint8_t[]>(expected.size());
    const DecodeIntoResult result = decode_into(stream, std::span(exact.get(), expected.size()));
    ASSERT_TRUE(result.ok) << name << ": " << result.error;
    EXPECT_EQ(result.size, expected.size()) << name;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exact.get())) << name;

    // The empty output has no smaller buffer to try, and size() - 1 would wrap around to a huge
    // value.
    if (!expected.empty()) {
      auto short_by_one = std::make_unique<std::uint8_t[]>(expected.size() - 1);
      const DecodeIntoResult refused = decode_into(stream, std::span(short_by_one.get(), expected.size() - 1));
      EXPECT_FALSE(refused.ok) << name;
      EXPECT_EQ(refused.error, "output larger than the allowed size") << name;
    }
  }
}

TEST(LzfseDecoder, SizeBoundStopsAtTheFirstBadHeaderAndAtTheLimit) {
  // Two blocks: the bound of a stream cut inside the second counts the first block only, and a
  // limit below the total stops the count before the block that would pass it.
  const Bytes first = encode(bytes_of(std::string(5000, 'a')));
  const Bytes second = encode(bytes_of(std::string(300, 'b')));
  // Those last 4 bytes are the end magic; left in place, they would make the second block count as
  // data after the end.
  Bytes joined(first.begin(), first.end() - 4);  // without the first end-of-stream block
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(decoded_size_bound(joined), 5300u);
  EXPECT_EQ(decode(joined).output.size(), 5300u);
  // Only 10 bytes of the second block remain, too few for its header, so its 300 bytes are not
  // added and the bound stays at 5000.
  EXPECT_EQ(decoded_size_bound(std::span(joined.data(), first.size() - 4 + 10)), 5000u);
  // Adding the second block would give 5300, one over the limit of 5299. The bound then reports
  // the 5000 reached so far, not the limit itself.
  EXPECT_EQ(decoded_size_bound(joined, 5299), 5000u);
  EXPECT_EQ(decoded_size_bound(Bytes{}), 0u);
  // A compressed block whose header, payloads and all, claims no bytes: counted as malformed (counting
  // it as an empty block would never move past it), and refused by the decoder.
  Bytes empty_header = bytes_of("bvx2");
  // Everything after the magic is zero, including the header size field, and that field is what
  // the decoder's error below refers to.
  empty_header.resize(format::kV2FixedHeaderSize, 0);
  append_u32(empty_header, format::kEndOfStreamMagic);
  EXPECT_EQ(decoded_size_bound(empty_header), 0u);
  EXPECT_EQ(decode(empty_header).error, "LZFSE header size too small");
}

// ---- Raw and LZVN blocks with lying fields ----

Bytes raw_stream(std::uint32_t claimed, const std::string& payload) {
  // The claimed size is written as given and never checked against the payload, so a test can make
  // the two disagree. With equal sizes the result is a valid one-block stream.
  Bytes s = bytes_of("bvx-");
  append_u32(s, claimed);
  s.insert(s.end(), payload.begin(), payload.end());
  append_u32(s, format::kEndOfStreamMagic);
  return s;
}

// Both header sizes are independent of the real payload, which lets a test falsify one while the
// other stays right. The header is 12 bytes: magic, output size, payload size.
Bytes lzvn_stream(std::uint32_t n_raw, const Bytes& payload, std::uint32_t n_payload) {
  Bytes s = bytes_of("bvxn");
  append_u32(s, n_raw);
  append_u32(s, n_payload);
  s.insert(s.end(), payload.begin(), payload.end());
  append_u32(s, format::kEndOfStreamMagic);
  return s;
}

// The LZVN end-of-stream opcode takes eight bytes, 0x06 and seven zeros. The cases below show that
// a shorter one is truncated and that one more payload byte after it is an error.
const Bytes kEos = {0x06, 0, 0, 0, 0, 0, 0, 0};

Bytes with_eos(Bytes payload) {
  payload.insert(payload.end(), kEos.begin(), kEos.end());
  return payload;
}

TEST(LzfseDecoder, RawAndLzvnBlocksWithLyingFieldsAreRejected) {
  EXPECT_TRUE(decode(raw_stream(5, "hello")).ok);
  // 0xe3 carries three literals, "abc". 0x10 has no literals and a match field of 2, meaning
  // length 2 + 3 = 5, and the next byte gives distance 3. The match overlaps its own output, so
  // "abc" becomes "abcabcab", 8 bytes; the payload is 6 + 8 = 14 bytes.
  const Bytes lzvn_payload = with_eos({0xe3, 'a', 'b', 'c', 0x10, 3});  // 3 literals, then M=5 at D=3
  const auto n = static_cast<std::uint32_t>(lzvn_payload.size());
  const DecodeResult ok = decode(lzvn_stream(8, lzvn_payload, n));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.output, bytes_of("abcabcab"));

  struct Case {
    const char* what;
    Bytes stream;
    std::string error;
  };
  // A wrong size shifts where the next block is looked for, which decides the error. Raw size 6
  // swallows the "b" of the end magic and leaves three bytes, too few for a magic; size 4 leaves
  // "obvx" to be read as one; size 10 exceeds the 9 bytes left. Likewise payload size n + 1 takes
  // in that "b" after the end opcode, and n - 1 cuts the opcode to seven bytes. The literal sizes
  // in the opcode cases count the bytes given, such as 2 + 8 = 10 for 0x46, 'a' and the end
  // opcode.
  const std::vector<Case> cases = {
      {"raw size past the stream", raw_stream(10, "hello"), "raw block larger than the stream"},
      {"raw size into the next block", raw_stream(6, "hello"), "truncated block magic"},
      {"raw size smaller than the block", raw_stream(4, "hello"), "unknown block magic"},
      {"raw size huge", raw_stream(0xffffffff, "hello"), "raw block larger than the stream"},
      {"output size too large", lzvn_stream(9, lzvn_payload, n),
       "LZVN block produces fewer bytes than its header says"},
      {"output size too small", lzvn_stream(7, lzvn_payload, n), "LZVN block produces more bytes than its header says"},
      {"output size huge", lzvn_stream(0xffffffff, lzvn_payload, n),
       "LZVN block claims more bytes than its payload can hold"},
      {"payload size too large", lzvn_stream(8, lzvn_payload, n + 1),
       "LZVN payload continues after its end-of-stream opcode"},
      {"payload size too small", lzvn_stream(8, lzvn_payload, n - 1), "truncated LZVN end-of-stream opcode"},
      {"payload size zero", lzvn_stream(8, lzvn_payload, 0), "LZVN block claims more bytes than its payload can hold"},
      {"payload size huge", lzvn_stream(8, lzvn_payload, 0xffffffff), "LZVN payload larger than the stream"},
      {"distance before the start", lzvn_stream(8, with_eos({0xe3, 'a', 'b', 'c', 0x10, 4}), n),
       "match distance before the start of the output"},
      {"previous distance at the start", lzvn_stream(4, with_eos({0x46, 'a'}), 10),
       "match distance before the start of the output"},
      {"distance zero", lzvn_stream(4, with_eos({0x40, 0, 'a'}), 11), "match distance before the start of the output"},
      {"literals past the payload", lzvn_stream(16, {0xef, 'a', 'b'}, 3), "truncated LZVN literals"},
      {"undefined opcode 0x1e", lzvn_stream(0, with_eos({0x1e}), 9), "undefined LZVN opcode"},
      {"undefined opcode 0x70", lzvn_stream(0, with_eos({0x70}), 9), "undefined LZVN opcode"},
      {"undefined opcode 0xd0", lzvn_stream(0, with_eos({0xd0}), 9), "undefined LZVN opcode"},
      {"no end of stream", lzvn_stream(3, {0xe3, 'a', 'b', 'c'}, 4),
       "LZVN payload ends without its end-of-stream opcode"},
      {"truncated end of stream", lzvn_stream(0, {0x06, 0, 0}, 3), "truncated LZVN end-of-stream opcode"},
      {"bytes after end of stream", lzvn_stream(0, {0x06, 0, 0, 0, 0, 0, 0, 0, 0x0e}, 9),
       "LZVN payload continues after its end-of-stream opcode"},
      {"truncated distance", lzvn_stream(3, {0xe3, 'a', 'b', 'c', 0x07, 1}, 6), "truncated LZVN opcode"},
      {"truncated header", Bytes{'b', 'v', 'x', 'n', 0, 0, 0, 0, 0, 0}, "truncated LZVN block header"},
  };
  for (const Case& c : cases) {
    // The exact message is compared, so a case refused by some other check fails here. When the
    // decoder's checks are reordered, these texts show which one now comes first.
    EXPECT_EQ(decode(c.stream).error, c.error) << c.what;
  }
}

// ---- "bvx2" and "bvx1" blocks with lying fields ----

// A packed field of the v2 header: which 64-bit word (after magic and n_raw_bytes), where, how wide.
struct Field {
  // Word 0 starts at byte 8 of the block, after the 4-byte magic and the 4-byte n_raw_bytes, so
  // word 2 covers bytes 24 to 31.
  int word;
  int shift;
  int width;
};
constexpr Field kNLiterals{0, 0, 20};
constexpr Field kNLiteralPayload{0, 20, 20};
constexpr Field kNMatches{0, 40, 20};
constexpr Field kLiteralBits{0, 60, 3};
constexpr Field kLmdBits{1, 60, 3};
constexpr Field kNLmdPayload{1, 40, 20};
constexpr Field kHeaderSize{2, 0, 32};
constexpr Field kLState{2, 32, 10};
constexpr Field kMState{2, 42, 10};
constexpr Field kDState{2, 52, 10};

std::uint64_t get_field(const Bytes& s, Field f) {
  // The width must stay below 64, since a shift by the full word width is undefined; the widest
  // field here is 32 bits.
  const std::uint64_t w = format::load_u64(s.data() + 8 + 8 * f.word);
  return (w >> f.shift) & ((std::uint64_t{1} << f.width) - 1);
}

// Takes the stream by value and returns the changed copy, so the caller's good stream stays intact
// for the next case. Bits of the value beyond the field are masked off and cannot spill into a
// neighbouring field, which also means an oversized value is silently reduced.
Bytes set_field(Bytes s, Field f, std::uint64_t value) {
  std::uint8_t* p = s.data() + 8 + 8 * f.word;
  const std::uint64_t mask = ((std::uint64_t{1} << f.width) - 1) << f.shift;
  format::store_u64(p, (format::load_u64(p) & ~mask) | ((value << f.shift) & mask));
  return s;
}

// Rewrites the frequency tables of the first (v2) block after `change` edits them.
Bytes with_freq(const Bytes& s, const std::function<void(std::array<std::uint16_t, format::kFreqCount>&)>& change) {
  // The compressed frequency table fills the bytes from 32 up to the header size, and the payloads
  // follow it directly.
  const auto header_size = static_cast<std::size_t>(get_field(s, kHeaderSize));
  std::array<std::uint16_t, format::kFreqCount> freq{};
  // EXPECT is used because ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_TRUE(fse::read_freq_table(std::span(s.data() + 32, header_size - 32), freq));
  change(freq);
  Bytes out(s.begin(), s.begin() + 32);
  fse::write_freq_table(freq, out);
  // The edited table may take more or fewer bytes than before, so the header size must follow it,
  // or the payloads would be read from the wrong place and the case would fail for the wrong
  // reason. At this point out holds only the header, so its size is the new value; the payloads
  // have to be appended afterwards.
  out = set_field(out, kHeaderSize, out.size());
  out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(header_size), s.end());
  return out;
}

// One array holds the four tables in the order L, M, D, literals. With LZFSE's 20 L, 20 M and 64 D
// symbols, D starts at index 40 and the literals at 104.
constexpr int kLiteralFreq = format::kLSymbols + format::kMSymbols + format::kDSymbols;
constexpr int kDFreq = format::kLSymbols + format::kMSymbols;

// The first symbol in [from, to) with a non-zero frequency.
int used_symbol(const std::array<std::uint16_t, format::kFreqCount>& freq, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (freq[i] != 0) return i;
  }
  // With no used symbol in the range, the first index is returned, which is still a valid position
  // to edit.
  return from;
}

// Each case changes one header field or one table of a working block and leaves the payloads
// alone. Only a refusal with some message is required, not a given text, since one false field can
// be noticed at different stages of decoding.
TEST(LzfseDecoder, CompressedBlocksWithLyingFieldsAreRejected) {
  const Bytes good = reference("page-64k.json");  // one "bvx2" block, then the end of stream
  ASSERT_TRUE(decode(good).ok);
  const auto n_raw = format::load_u32(good.data() + 4);
  // A negative delta works because the addition wraps in unsigned arithmetic: adding -1 to a field
  // of 500 gives 499.
  const auto field = [&](Field f, std::int64_t delta) { return set_field(good, f, get_field(good, f) + delta); };
  Bytes raw_plus = good;
  format::store_u32(raw_plus.data() + 4, n_raw + 1);
  Bytes raw_minus = good;
  format::store_u32(raw_minus.data() + 4, n_raw - 1);
  Bytes raw_huge = good;
  format::store_u32(raw_huge.data() + 4, 0xffffffff);
  struct Case {
    const char* what;
    Bytes stream;
  };
  // The false values still fit their bit fields, otherwise set_field would cut them down: 40004
  // and 0xfffff fit in 20 bits, and 64, 256 and 1023 fit in 10. No literal state is tried here
  // because its 10 bits cannot hold a value outside 0 to 1023. The frequency cases move a used
  // symbol up or down so that a table's sum is off while its encoding remains readable.
  const std::vector<Case> cases = {
      {"n_raw_bytes + 1", raw_plus},
      {"n_raw_bytes - 1", raw_minus},
      {"n_raw_bytes huge", raw_huge},
      {"n_literals + 4", field(kNLiterals, 4)},
      {"n_literals - 4", field(kNLiterals, -4)},
      {"n_literals over the block limit", set_field(good, kNLiterals, 40004)},
      {"n_literals zero", set_field(good, kNLiterals, 0)},
      {"n_matches + 64", field(kNMatches, 64)},
      {"n_matches - 1", field(kNMatches, -1)},
      {"n_matches over the block limit", set_field(good, kNMatches, 10001)},
      {"n_matches zero", set_field(good, kNMatches, 0)},
      {"literal payload + 1", field(kNLiteralPayload, 1)},
      {"literal payload - 1", field(kNLiteralPayload, -1)},
      {"literal payload zero", set_field(good, kNLiteralPayload, 0)},
      {"literal payload huge", set_field(good, kNLiteralPayload, 0xfffff)},
      {"match payload + 1", field(kNLmdPayload, 1)},
      {"match payload - 1", field(kNLmdPayload, -1)},
      {"match payload zero", set_field(good, kNLmdPayload, 0)},
      {"match payload huge", set_field(good, kNLmdPayload, 0xfffff)},
      {"header size + 1", field(kHeaderSize, 1)},
      {"header size - 1", field(kHeaderSize, -1)},
      {"header size below the fixed part", set_field(good, kHeaderSize, 31)},
      {"header size zero", set_field(good, kHeaderSize, 0)},
      {"header size huge", set_field(good, kHeaderSize, 0xffffffff)},
      {"literal stream padding not zero", set_field(good, kLiteralBits, 0)},
      {"match stream padding not zero", set_field(good, kLmdBits, 0)},
      {"L state out of range", set_field(good, kLState, 64)},
      {"M state out of range", set_field(good, kMState, 1023)},
      {"D state out of range", set_field(good, kDState, 256)},
      {"literal frequencies sum above 1024", with_freq(good, [](auto& f) { ++f[used_symbol(f, kLiteralFreq, 360)]; })},
      {"literal frequencies sum below 1024", with_freq(good, [](auto& f) { --f[used_symbol(f, kLiteralFreq, 360)]; })},
      {"literal frequencies all zero",
       with_freq(good, [](auto& f) { std::fill(f.begin() + kLiteralFreq, f.end(), 0); })},
      {"L frequencies sum wrong", with_freq(good, [](auto& f) { ++f[used_symbol(f, 0, 20)]; })},
      {"M frequencies sum wrong", with_freq(good, [](auto& f) { --f[used_symbol(f, 20, 40)]; })},
      {"D frequencies sum wrong", with_freq(good, [](auto& f) { f[used_symbol(f, kDFreq, kLiteralFreq)] += 300; })},
      {"frequency above every table", with_freq(good, [](auto& f) { f[0] = 1047; })},
  };
  for (const Case& c : cases) {
    const DecodeResult result = decode(c.stream);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_FALSE(result.error.empty()) << c.what;
  }
}

// Rewrites a one-block "bvx2" stream as the same block with the uncompressed "bvx1" header.
Bytes as_v1(const Bytes& v2) {
  // The payload bytes are the same in both versions, so only the header is rebuilt: the bit fields
  // are unpacked into whole integers and the frequencies are written out uncompressed.
  const auto header_size = static_cast<std::size_t>(get_field(v2, kHeaderSize));
  std::array<std::uint16_t, format::kFreqCount> freq{};
  EXPECT_TRUE(fse::read_freq_table(std::span(v2.data() + 32, header_size - 32), freq));
  const std::uint64_t w0 = format::load_u64(v2.data() + 8);
  const std::uint64_t w1 = format::load_u64(v2.data() + 16);
  const std::uint64_t w2 = format::load_u64(v2.data() + 24);
  const auto lit_payload = static_cast<std::uint32_t>((w0 >> 20) & 0xfffff);
  const auto lmd_payload = static_cast<std::uint32_t>((w1 >> 40) & 0xfffff);
  Bytes h(format::kV1HeaderSize, 0);
  std::uint8_t* p = h.data();
  format::store_u32(p, format::kCompressedV1Magic);
  format::store_u32(p + 4, format::load_u32(v2.data() + 4));
  // The "bvx1" header stores the total payload size as well as its two parts, so the three values
  // have to agree.
  format::store_u32(p + 8, lit_payload + lmd_payload);
  format::store_u32(p + 12, static_cast<std::uint32_t>(w0 & 0xfffff));
  format::store_u32(p + 16, static_cast<std::uint32_t>((w0 >> 40) & 0xfffff));
  format::store_u32(p + 20, lit_payload);
  format::store_u32(p + 24, lmd_payload);
  // The packed field holds the bit count plus 7, while "bvx1" holds the signed count itself: 7
  // becomes 0 and 0 becomes -7. The cast to unsigned keeps the two's complement bits for storing.
  format::store_u32(p + 28, static_cast<std::uint32_t>(static_cast<std::int32_t>((w0 >> 60) & 7) - 7));
  const auto put16 = [](std::uint8_t* at, std::uint64_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
  };
  // The four literal states sit side by side in the low 40 bits of the second word, 10 bits each,
  // and become 16-bit values at bytes 32 to 39.
  for (int i = 0; i < 4; ++i) put16(p + 32 + 2 * i, (w1 >> (10 * i)) & 0x3ff);
  format::store_u32(p + 40, static_cast<std::uint32_t>(static_cast<std::int32_t>((w1 >> 60) & 7) - 7));
  put16(p + 44, (w2 >> 32) & 0x3ff);
  put16(p + 46, (w2 >> 42) & 0x3ff);
  put16(p + 48, (w2 >> 52) & 0x3ff);
  // Frequencies start at byte 50, two bytes each, in the same L, M, D, literal order as the array,
  // so symbol i lies at 50 + 2 * i.
  for (int i = 0; i < format::kFreqCount; ++i) put16(p + 50 + 2 * i, freq[i]);
  h.insert(h.end(), v2.begin() + static_cast<std::ptrdiff_t>(header_size), v2.end());
  return h;
}

TEST(LzfseDecoder, ReadsVersionOneBlocksAndRejectsTheirLies) {
  const Bytes v1 = as_v1(reference("page-64k.json"));
  const DecodeResult result = decode(v1);
  // The converted stream must decode before it is patched; otherwise the refusals below would
  // prove nothing about the patched fields.
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.output, input("page-64k.json"));

  // Copies the good stream for each patch. Any width other than 4 writes two bytes, low byte
  // first, which suits the 16-bit states and frequencies.
  const auto patched = [&](std::size_t offset, std::uint32_t value, int width) {
    Bytes s = v1;
    if (width == 4) {
      format::store_u32(s.data() + offset, value);
    } else {
      s[offset] = static_cast<std::uint8_t>(value);
      s[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return s;
  };
  const auto u32_at = [&](std::size_t offset) { return format::load_u32(v1.data() + offset); };
  struct Case {
    const char* what;
    Bytes stream;
  };
  // The wider fields of this header can hold values that the packed one cannot: a literal state of
  // 1024 needs 11 bits, and the bit counts can fall outside -7 to 0. Offsets follow the layout
  // written by as_v1, so byte 34 is the second literal state and byte 50 + 2 * (kLiteralFreq +
  // 'a') is the frequency of the letter "a".
  const std::vector<Case> cases = {
      {"header cut short", Bytes(v1.begin(), v1.begin() + 771)},
      {"n_raw_bytes + 1", patched(4, u32_at(4) + 1, 4)},
      {"n_literals + 4", patched(12, u32_at(12) + 4, 4)},
      {"n_literals huge", patched(12, 0xffffffff, 4)},
      {"n_matches + 64", patched(16, u32_at(16) + 64, 4)},
      {"n_matches huge", patched(16, 0xffffffff, 4)},
      {"literal payload + 1", patched(20, u32_at(20) + 1, 4)},
      {"literal payload huge", patched(20, 0xffffffff, 4)},
      {"match payload huge", patched(24, 0xffffffff, 4)},
      {"literal bits positive", patched(28, 1, 4)},
      {"literal bits below -7", patched(28, static_cast<std::uint32_t>(-8), 4)},
      {"match bits positive", patched(40, 3, 4)},
      {"literal state out of range", patched(34, 1024, 2)},
      {"L state out of range", patched(44, 64, 2)},
      {"D state out of range", patched(48, 256, 2)},
      {"literal frequency sum wrong", patched(50 + 2 * (kLiteralFreq + 'a'), 1000, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode(c.stream).ok) << c.what;
  }
}

// Builds a one-block "bvx2" stream from triples the encoder would never write.
struct Triple {
  std::string literals;
  std::uint32_t m;
  // In a "bvx2" block, 0 means the previous distance again and other values are the distance
  // itself. lzvn_crafted writes this number out as a plain distance.
  std::uint32_t coded_d;
};

Bytes crafted(const std::vector<Triple>& triples) {
  Bytes out;
  BlockWriter block(out);
  for (const Triple& t : triples) {
    block.add_coded(reinterpret_cast<const std::uint8_t*>(t.literals.data()),
                    static_cast<std::uint32_t>(t.literals.size()), t.m, t.coded_d);
  }
  // The block has to be flushed before the end magic is appended, or the marker would come ahead
  // of the block's data.
  block.flush({});
  append_u32(out, format::kEndOfStreamMagic);
  return out;
}

TEST(LzfseDecoder, RejectsDistancesBeforeTheStartOfTheOutput) {
  // The first triple gives "abcd" and copies it from distance 4. The second adds "x" and, with
  // coded distance 0, reuses 4: from position 9 it copies positions 5 to 7, "bcd".
  const DecodeResult fine = decode(crafted({{"abcd", 4, 4}, {"x", 3, 0}}));
  ASSERT_TRUE(fine.ok) << fine.error;
  EXPECT_EQ(fine.output, bytes_of("abcdabcdxbcd"));
  struct Case {
    const char* what;
    std::vector<Triple> triples;
  };
  // After four literals the farthest valid distance is 4, so 5 is the nearest one out of range.
  // The last case has no literals at all, so even distance 1 points before the output.
  const std::vector<Case> cases = {
      {"distance past the start", {{"abcd", 4, 5}}},
      {"distance far past the start", {{"abcd", 4, 262139}}},
      {"repeat with no previous distance", {{"abcd", 4, 0}}},
      {"match before any output", {{"", 4, 1}}},
  };
  for (const Case& c : cases) {
    const DecodeResult result = decode(crafted(c.triples));
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.error, "match distance before the start of the output") << c.what;
  }
  // A second block may reach into the first, but no further back than the stream's start.
  Bytes two = encode(input("page-64k.json"));
  // Dropping the 4-byte end magic leaves the first block open to be followed by another.
  two.resize(two.size() - 4);
  // The page decodes to 58508 bytes, so this distance, used with no literals before it, reaches
  // exactly the first byte of the output; 58509 below is one too far.
  const Bytes second = crafted({{"", 8, 58508}});
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_TRUE(decode(two).ok);
  // Removes the whole second stream, which returns the buffer to the first block without its end
  // marker.
  two.resize(two.size() - second.size());
  const Bytes too_far = crafted({{"", 8, 58509}});
  two.insert(two.end(), too_far.begin(), too_far.end());
  EXPECT_FALSE(decode(two).ok);
}

// An LZVN payload (with its end-of-stream opcode) for (literals, match length >= 3, distance) triples:
// a run of literals, a three-byte match that names its distance, then previous-distance matches for the
// rest of its length.
Bytes lzvn_crafted(const std::vector<Triple>& triples) {
  Bytes p;
  for (const auto& [literals, m, d] : triples) {
    for (std::size_t at = 0; at < literals.size();) {
      // A long literal opcode stores the count minus 16 in one byte, so it carries 16 to 255 + 16
      // = 271 bytes. Shorter runs use the low four bits of the opcode: 3 gives 0xe3, while 40
      // gives 0xe0 followed by 24. A run of zero is never written, because the loop stops when no
      // literals are left.
      const std::size_t run = std::min<std::size_t>(literals.size() - at, 271);
      if (run < 16) p.push_back(static_cast<std::uint8_t>(0xe0 | run));
      else p.insert(p.end(), {0xe0, static_cast<std::uint8_t>(run - 16)});
      p.insert(p.end(), literals.begin() + static_cast<std::ptrdiff_t>(at),
               literals.begin() + static_cast<std::ptrdiff_t>(at + run));
      at += run;
    }
    // The distance is stored in two bytes, low byte first, so it must not exceed 65535.
    p.insert(p.end(), {0x07, static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8)});  // M = 3
    // The length must be at least 3, or this unsigned subtraction would wrap to a huge count. For
    // m = 2359 the remaining 2356 bytes become eight matches of 271 and a last one of 188, all at
    // the distance just named.
    for (std::uint32_t left = m - 3; left > 0;) {
      const std::uint32_t step = std::min<std::uint32_t>(left, 271);
      if (step < 16) p.push_back(static_cast<std::uint8_t>(0xf0 | step));
      else p.insert(p.end(), {0xf0, static_cast<std::uint8_t>(step - 16)});
      left -= step;
    }
  }
  return with_eos(p);
}

TEST(LzfseDecoder, OverlappingAndLongMatchesCopyAsIfByteByByte) {
  // Distances below, at and above the copy steps (8, 16 and 32 bytes), each with lengths around
  // those steps, in LZFSE and in LZVN blocks: every match repeats its source as a byte-by-byte copy
  // would, whether the output has room after it (decode) or ends exactly at the stream's end
  // (decode_into).
  const std::string seed = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";
  for (const bool lzvn : {false, true}) {
    for (std::uint32_t distance = 1; distance <= 40; ++distance) {
      std::vector<Triple> triples;
      Bytes expected;
      for (std::uint32_t m : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 100u, 2359u}) {
        if (lzvn && m < 3) continue;  // an LZVN match that names its distance copies 3 bytes or more
        // Fresh literals before each match, so that a copy taken from the wrong place shows.
        const std::string literals = seed.substr(m % 23, distance);
        triples.push_back({literals, m, distance});
        expected.insert(expected.end(), literals.begin(), literals.end());
        // Pushing one byte at a time lets the source run into bytes that this same match has just
        // added, which is the behaviour the decoder's wider copies must reproduce. With distance
        // 1, the last literal is repeated m times.
        for (std::uint32_t k = 0; k < m; ++k) expected.push_back(expected[expected.size() - distance]);
      }
      Bytes stream;
      if (lzvn) {
        const Bytes payload = lzvn_crafted(triples);
        stream = lzvn_stream(static_cast<std::uint32_t>(expected.size()), payload,
                             static_cast<std::uint32_t>(payload.size()));
      } else {
        stream = crafted(triples);
      }
      // Names the format and distance in a failure message, since the same assertions run for 80
      // combinations.
      SCOPED_TRACE(std::string(lzvn ? "LZVN" : "LZFSE") + ", distance " + std::to_string(distance));
      const DecodeResult whole = decode(stream);
      ASSERT_TRUE(whole.ok) << whole.error;
      EXPECT_EQ(whole.output, expected);

      // The last triple ends in a 2359-byte match that finishes at the end of this buffer, so a
      // wide copy must not write past its last byte.
      auto exact = std::make_unique<std::uint8_t[]>(expected.size());
      const DecodeIntoResult into = decode_into(stream, std::span(exact.get(), expected.size()));
      ASSERT_TRUE(into.ok) << into.error;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exact.get()));
    }
  }
}

}  // namespace
}  // namespace pandrel::lzfse
