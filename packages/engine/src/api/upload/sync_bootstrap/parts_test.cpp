/*
 * Turns generated pages into encrypted part files with `write_part` and checks the files, the part
 * records, the progress reports and the errors that result. Parts pile up in the `PartWriter`, and
 * numbering and progress totals continue from those already there, so the order of the calls
 * within a test matters. To check content, `open_part` reads a file back and undoes the sealing,
 * compression and packing, taking its key straight from HKDF instead of from `derive_batch_key`.
 * Lowering `max_sealed_part_bytes` forces splits with small pages, and a reporter that counts its
 * polls places a cancellation at a chosen step.
 */
#include "api/upload/sync_bootstrap/parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "api/upload/sync_bootstrap/part_files_test_support.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "lzfse/lzfse.h"
#include "testing/messages_db_test_support.h"

namespace engine::api::upload::sync_bootstrap {
namespace {

namespace fs = std::filesystem;
namespace crypto = pandrel::crypto;
using transport::SerializedBootstrapPage;
using Bytes = std::vector<std::uint8_t>;
using pandrel::fixtures::TempDir;

Bytes sync_key_00_to_1f() {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// A page document of `size` bytes: "{" and then bytes that do not compress, so sealed sizes are
// close to payload sizes.
SerializedBootstrapPage page(std::size_t size, std::uint32_t seed) {
  // `std::mt19937` yields the same sequence for a given seed on every platform, so a test can call
  // `page` again with the same size and seed to get the expected bytes instead of keeping a copy.
  std::mt19937 gen(seed);
  SerializedBootstrapPage p;
  p.bytes.resize(size);
  for (auto& b : p.bytes) b = static_cast<char>(gen());
  if (size > 0) p.bytes[0] = '{';
  return p;
}

SerializedBootstrapPage text_page(std::string_view text) { return {std::string(text)}; }

Bytes bytes_of(const SerializedBootstrapPage& page) { return Bytes(page.bytes.begin(), page.bytes.end()); }

// Each page takes the next seed, so pages of equal size still differ and a swap in their order is
// noticed. With sizes {300, 400} and seed 2, the pages equal `page(300, 2)` and `page(400, 3)`.
std::vector<SerializedBootstrapPage> pages(std::initializer_list<std::size_t> sizes, std::uint32_t seed = 1) {
  std::vector<SerializedBootstrapPage> out;
  for (std::size_t size : sizes) out.push_back(page(size, seed++));
  return out;
}

// Directory iteration has no specified order; collecting the names in a set makes the comparison
// independent of it.
std::set<std::string> directory_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::uint32_t get_u32_be(const Bytes& b, std::size_t at) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the
  // sign bit of an int. `at` throws if the payload ends inside the field.
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 | std::uint32_t{b.at(at + 2)} << 8 |
         b.at(at + 3);
}

// What the phone does with a part, written apart from the writer: derive the key, open, decode, unpack.
std::vector<Bytes> open_part(const Bytes& sync_key, std::string_view batch_id,
                             const PreparedSyncBootstrapBundlePart& part) {
  // The info string is spelled out here so that a change to the derivation in `derive_batch_key`
  // makes opening fail rather than passing unnoticed on both sides.
  const std::string info = "chunk-batch:" + std::string(batch_id);
  auto key = crypto::hkdf_sha256(sync_key, {}, Bytes(info.begin(), info.end()), 32);
  EXPECT_TRUE(key.ok());
  auto cipher = crypto::Aes256Gcm::create(*key);
  EXPECT_TRUE(cipher.ok());
  auto opened = cipher->open(read_file(part.filePath), part.iv, part.authTag, {});
  EXPECT_TRUE(opened.ok()) << part.filePath;
  // The expectation above only records the failure, so this return keeps the code below from
  // reading a result that holds no plaintext.
  if (!opened.ok()) return {};
  EXPECT_EQ(opened->size(), part.compressedSize);
  auto decoded = pandrel::lzfse::decode(*opened);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  const Bytes& payload = decoded.output;
  EXPECT_EQ(payload.size(), part.originalSize);

  const std::string magic = "PANDREL_BOOTSTRAP_PART_V1\n";
  // Without the magic the payload is one bare page document, so it is returned whole as the only
  // entry. The test pages start with "{" or are empty, so they cannot be mistaken for a packed
  // payload.
  if (payload.size() < magic.size() || !std::equal(magic.begin(), magic.end(), payload.begin())) {
    return {payload};
  }
  std::vector<Bytes> out;
  std::size_t at = magic.size();
  // After the 26-byte magic come a big-endian page count and then, for each page, a big-endian
  // length and its bytes. For "{a}" and "{bcd}" `at` moves 26, 30, 34, 37, 41, 46.
  const std::uint32_t count = get_u32_be(payload, at);
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = get_u32_be(payload, at);
    at += 4;
    out.emplace_back(payload.begin() + at, payload.begin() + at + length);
    at += length;
  }
  EXPECT_EQ(at, payload.size()) << "nothing after the last page";
  return out;
}

// Stands in for the caller of a build: it keeps a copy of each progress report for comparison and
// can ask for cancellation at a chosen poll.
class CancelFromReporter : public SyncBootstrapBuildProgressReporter {
 public:
  // should_cancel() answers true from its `cancel_at`-th call on (1-based; 0 never).
  explicit CancelFromReporter(int cancel_at = 0) : cancel_at_(cancel_at) {}
  void on_progress(const SyncBootstrapBuildProgress& progress) override { reports.push_back(progress); }
  // Once the limit is reached, later polls answer true as well. With `cancel_at` 2 the answers are
  // false, true, true; with 0 the short circuit means polls are not even counted.
  bool should_cancel() override { return cancel_at_ != 0 && ++polls_ >= cancel_at_; }

  std::vector<SyncBootstrapBuildProgress> reports;

 private:
  int cancel_at_;
  int polls_ = 0;
};

// Googletest builds a new fixture object for each test, so every test starts with its own
// temporary folder while key and batch id stay the same.
class PartsTest : public ::testing::Test {
 protected:
  PartsTest() : sync_key_(sync_key_00_to_1f()), cipher_(make_cipher(sync_key_, batch_id_)) {}

  static crypto::Aes256Gcm make_cipher(const Bytes& sync_key, std::string_view batch_id) {
    auto key = derive_batch_key(sync_key, batch_id);
    EXPECT_TRUE(key.ok());
    return std::move(crypto::Aes256Gcm::create(key->bytes()).value());
  }

  // The default counts only feed the totals in the progress reports; tests that compare reports
  // pass their own. The "out" folder is not created here, so a test can tell whether `write_part`
  // got as far as creating it.
  PartWriter writer(SyncBootstrapBuildProgressReporter* reporter = nullptr, std::uint64_t page_count = 5,
                    std::uint64_t record_count = 40) {
    return PartWriter(cipher_, (dir_.path() / "out").string(), page_count, record_count, reporter);
  }

  std::vector<Bytes> open(const PreparedSyncBootstrapBundlePart& part) { return open_part(sync_key_, batch_id_, part); }

  TempDir dir_;
  // Members are initialised in declaration order, and `cipher_` is built from `batch_id_` and
  // `sync_key_`, so both must stay declared above it.
  const std::string batch_id_ = "b1";
  Bytes sync_key_;
  crypto::Aes256Gcm cipher_;
};

TEST(DeriveBatchKey, KnownAnswerWithInfoChunkBatchAndTheBatchId) {
  auto key = derive_batch_key(sync_key_00_to_1f(), "b1");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(encode_hex(key->bytes()), "afd6ce6f5405dc192fdd30698e8d6f5e08e4556da498e456841a9ca38d4d5d68");

  // Repeats the derivation with a direct HKDF call: empty salt, the info string and 32 bytes of
  // output. The fixed hex value above pins the result, this pins the inputs that lead to it.
  const std::string info = "chunk-batch:b1";
  auto direct = crypto::hkdf_sha256(sync_key_00_to_1f(), {}, Bytes(info.begin(), info.end()), 32);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()), *direct);

  auto other = derive_batch_key(sync_key_00_to_1f(), "b2");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *key);
}

TEST(EncodeHex, LowercaseTwoDigitsPerByte) {
  // 0x00 shows that leading zeros are kept, and 0x9f next to 0xa0 covers the change from digits to
  // letters in both halves of a byte.
  EXPECT_EQ(encode_hex(Bytes{0x00, 0x9f, 0xa0, 0xff}), "009fa0ff");
  EXPECT_EQ(encode_hex(Bytes{}), "");
}

TEST(BuildPartPayload, OnePageUnchangedAndSeveralPacked) {
  auto single = build_part_payload(std::vector{text_page("{\"a\":1}")});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(std::string(single->begin(), single->end()), "{\"a\":1}");

  auto packed = build_part_payload(std::vector{text_page("{a}"), text_page("{bcd}")});
  ASSERT_TRUE(packed.ok());
  std::string expected = "PANDREL_BOOTSTRAP_PART_V1\n";
  // The explicit length 4 is needed because these literals start with zero bytes; without it the
  // string would end at the first one and be empty.
  expected += std::string("\0\0\0\x02", 4) + std::string("\0\0\0\x03", 4) + "{a}" + std::string("\0\0\0\x05", 4) +
              "{bcd}";
  // 26 bytes of magic, 4 of page count, then 4 + 3 and 4 + 5 for the two pages.
  ASSERT_EQ(packed->size(), 46u);
  EXPECT_EQ(std::string(packed->begin(), packed->end()), expected);

  // Empty documents still get their length field.
  auto empties = build_part_payload(std::vector{text_page(""), text_page("")});
  ASSERT_TRUE(empties.ok());
  EXPECT_EQ(empties->size(), 26u + 4 + 4 + 4);
}

TEST_F(PartsTest, OnePageIsWrittenWithoutTheMagic) {
  CancelFromReporter reporter;
  auto w = writer(&reporter, 1, 7);
  auto one = pages({100});
  // The expected bytes are copied first because the batch is moved into `write_part` on the next
  // line.
  const Bytes expected = bytes_of(one[0]);
  ASSERT_TRUE(write_part(w, std::move(one)).ok());

  ASSERT_EQ(w.parts.size(), 1u);
  const auto& part = w.parts[0];
  EXPECT_EQ(part.partNumber, 1u);
  EXPECT_EQ(part.sequence, 0u);
  EXPECT_EQ(part.filePath, (dir_.path() / "out" / "part-00001.bin").string());
  EXPECT_EQ(part.iv.size(), 12u);
  EXPECT_EQ(part.authTag.size(), 16u);
  EXPECT_EQ(part.originalSize, 100u);
  // GCM ciphertext is as long as its plaintext, and the nonce and tag are kept in the part record
  // rather than in the file, so the file size equals the compressed size.
  EXPECT_EQ(part.sizeBytes, part.compressedSize);
  const Bytes file = read_file(part.filePath);
  EXPECT_EQ(file.size(), part.sizeBytes);
  // The hash covers the encrypted file as stored, so it can be checked without the key.
  EXPECT_EQ(part.sha256, encode_hex(crypto::sha256(file)));

  EXPECT_EQ(open(part), std::vector<Bytes>{expected});
  ASSERT_EQ(reporter.reports.size(), 1u);
  EXPECT_EQ(reporter.reports[0], (SyncBootstrapBuildProgress{"building_parts", 1, 1, 7, part.sizeBytes}));
}

TEST_F(PartsTest, PagesOfThreeAndFiveBytesPackIntoFortySixBytes) {
  auto w = writer();
  ASSERT_TRUE(write_part(w, std::vector{text_page("{a}"), text_page("{bcd}")}).ok());
  ASSERT_EQ(w.parts.size(), 1u);
  EXPECT_EQ(w.parts[0].originalSize, 46u);
  EXPECT_EQ(open(w.parts[0]), (std::vector<Bytes>{Bytes{'{', 'a', '}'}, Bytes{'{', 'b', 'c', 'd', '}'}}));
}

TEST_F(PartsTest, LargeCompressiblePagesRoundTrip) {
  // Page documents the size real ones reach, with the repetition of real JSON: the stream spans
  // several compressed blocks.
  std::vector<SerializedBootstrapPage> batch;
  std::vector<Bytes> expected;
  for (int p = 0; p < 3; ++p) {
    std::string doc = "{\"version\":2,\"page_index\":" + std::to_string(p) + ",\"messages\":[";
    for (int i = 0; doc.size() < 300000; ++i) {
      doc += "{\"guid\":\"m-" + std::to_string(i * 7919 % 100003) + "\",\"text\":\"see you at " +
             std::to_string(i % 24) + ":00\",\"is_from_me\":" + (i % 3 ? "true" : "false") + "},";
    }
    // The loop leaves a comma after the last message; the empty object after it keeps the document
    // valid JSON.
    doc += "{}]}";
    expected.emplace_back(doc.begin(), doc.end());
    batch.push_back({std::move(doc)});
  }
  auto w = writer();
  ASSERT_TRUE(write_part(w, std::move(batch)).ok());
  ASSERT_EQ(w.parts.size(), 1u);
  EXPECT_EQ(w.parts[0].originalSize, 26u + 4 + 3 * 4 + expected[0].size() + expected[1].size() + expected[2].size());
  EXPECT_EQ(open(w.parts[0]), expected);
}

TEST_F(PartsTest, PartsAreNamedInOrderAndNoTemporaryFileRemains) {
  CancelFromReporter reporter;
  auto w = writer(&reporter, 6, 30);
  // The three batches hold 1, 2 and 3 pages, which add up to the 6 announced to the writer, so the
  // last report reads 6 of 6. The empty batch between them must neither use up a part number nor
  // send a report.
  ASSERT_TRUE(write_part(w, pages({200}, 1)).ok());
  ASSERT_TRUE(write_part(w, pages({300, 400}, 2)).ok());
  ASSERT_TRUE(write_part(w, {}).ok());  // an empty batch writes nothing
  ASSERT_TRUE(write_part(w, pages({10, 20, 30}, 4)).ok());

  ASSERT_EQ(w.parts.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w.parts[i].sequence, i);
    EXPECT_EQ(w.parts[i].partNumber, i + 1);
  }
  EXPECT_EQ(directory_names(dir_.path() / "out"),
            (std::set<std::string>{"part-00001.bin", "part-00002.bin", "part-00003.bin"}));
  EXPECT_EQ(open(w.parts[1]), (std::vector<Bytes>{bytes_of(page(300, 2)), bytes_of(page(400, 3))}));

  // "building_parts" after each part: pages packed so far and the part bytes so far.
  const std::uint64_t b1 = w.parts[0].sizeBytes, b2 = w.parts[1].sizeBytes, b3 = w.parts[2].sizeBytes;
  EXPECT_EQ(reporter.reports, (std::vector<SyncBootstrapBuildProgress>{
                                  {"building_parts", 1, 6, 30, b1},
                                  {"building_parts", 3, 6, 30, b1 + b2},
                                  {"building_parts", 6, 6, 30, b1 + b2 + b3},
                              }));

  FinishedParts finished = finish_parts(w);
  EXPECT_EQ(finished.part_bytes, b1 + b2 + b3);
  ASSERT_EQ(finished.parts.size(), 3u);
  // The payload hash is the SHA-256 of the part files concatenated in part-number order.
  crypto::Sha256 concatenated;
  for (const auto& part : finished.parts) concatenated.update(read_file(part.filePath));
  EXPECT_EQ(finished.payload_sha256, encode_hex(concatenated.finish()));
}

TEST_F(PartsTest, PartNumberIsZeroPaddedToFiveDigits) {
  auto w = writer();
  // The next number follows from the length of `parts`, so growing the list with blank entries is
  // enough: the new part gets sequence 122, counted from zero, and number 123.
  w.parts.resize(122);  // as if 122 parts were written before
  ASSERT_TRUE(write_part(w, pages({50})).ok());
  EXPECT_EQ(w.parts.back().sequence, 122u);
  EXPECT_EQ(w.parts.back().partNumber, 123u);
  EXPECT_EQ(fs::path(w.parts.back().filePath).filename(), "part-00123.bin");
}

TEST_F(PartsTest, EverySealingHasAFreshNonceAndChunkId) {
  auto first = writer();
  // Page, key and therefore plaintext are identical in all four rounds, so any difference between
  // the files must come from the nonce. A nonce used twice under one GCM key would break the
  // encryption, hence the check that none repeats.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_part(first, pages({64}, 9)).ok());  // same page each time
  std::set<Bytes> nonces;
  std::set<std::string> chunk_ids, hashes;
  for (const auto& part : first.parts) {
    nonces.insert(part.iv);
    chunk_ids.insert(part.chunkId);
    hashes.insert(part.sha256);
    EXPECT_EQ(part.chunkId.size(), 36u);
    // In the 36-character text form of a UUID, index 14 is the version digit, and 4 marks a random
    // one.
    EXPECT_EQ(part.chunkId[14], '4');
  }
  EXPECT_EQ(nonces.size(), 4u);
  EXPECT_EQ(chunk_ids.size(), 4u);
  EXPECT_EQ(hashes.size(), 4u);

  // A second bundle from the same pages differs in every random-derived field.
  TempDir other_dir;
  // The same cipher is used again, so the two bundles share their key and differ only by what is
  // drawn at random for each part.
  PartWriter second(cipher_, other_dir.path().string(), 5, 40, nullptr);
  ASSERT_TRUE(write_part(second, pages({64}, 9)).ok());
  EXPECT_NE(second.parts[0].iv, first.parts[0].iv);
  EXPECT_NE(second.parts[0].authTag, first.parts[0].authTag);
  EXPECT_NE(second.parts[0].chunkId, first.parts[0].chunkId);
  EXPECT_NE(second.parts[0].sha256, first.parts[0].sha256);
  auto a = finish_parts(first);
  auto b = finish_parts(second);
  EXPECT_NE(a.payload_sha256, b.payload_sha256);
}

TEST_F(PartsTest, OversizedBatchSplitsIntoHalvesInPageOrder) {
  CancelFromReporter reporter;
  auto w = writer(&reporter, 5, 40);
  // Five incompressible pages of 1000 bytes seal to about 5 KB; two or three of them fit in 3500.
  w.max_sealed_part_bytes = 3500;
  // All five pack into 26 + 4 + 5 * 4 + 5000 = 5050 bytes, over the limit. The halves pack into
  // 2038 bytes for two pages and 3042 for three, and stay near that size when sealed because the
  // pages do not compress.
  auto batch = pages({1000, 1000, 1000, 1000, 1000});
  std::vector<Bytes> expected;
  for (const auto& p : batch) expected.push_back(bytes_of(p));
  ASSERT_TRUE(write_part(w, std::move(batch)).ok());

  ASSERT_EQ(w.parts.size(), 2u);
  EXPECT_EQ(w.parts[0].partNumber, 1u);
  EXPECT_EQ(w.parts[1].partNumber, 2u);
  EXPECT_EQ(open(w.parts[0]), (std::vector<Bytes>{expected[0], expected[1]}));
  EXPECT_EQ(open(w.parts[1]), (std::vector<Bytes>{expected[2], expected[3], expected[4]}));
  for (const auto& part : w.parts) EXPECT_LE(part.sizeBytes, 3500u);
  // The attempt with all five pages leaves neither a file nor a gap in the numbering, and it sends
  // no progress report either.
  EXPECT_EQ(directory_names(dir_.path() / "out"), (std::set<std::string>{"part-00001.bin", "part-00002.bin"}));
  EXPECT_EQ(reporter.reports, (std::vector<SyncBootstrapBuildProgress>{
                                  {"building_parts", 2, 5, 40, w.parts[0].sizeBytes},
                                  {"building_parts", 5, 5, 40, w.parts[0].sizeBytes + w.parts[1].sizeBytes},
                              }));
}

TEST_F(PartsTest, SplittingRepeatsUntilEachPartFits) {
  auto w = writer();
  w.max_sealed_part_bytes = 1500;  // one page per part: 5 -> 2 + 3 -> 1 + 1 + 1 + (1 + 1)
  // Two pages already pack into 2038 bytes, above the limit of 1500, so halving goes on until each
  // page stands alone. The halves are written first to last, which keeps the parts in page order.
  auto batch = pages({1000, 1000, 1000, 1000, 1000}, 20);
  std::vector<Bytes> expected;
  for (const auto& p : batch) expected.push_back(bytes_of(p));
  ASSERT_TRUE(write_part(w, std::move(batch)).ok());

  ASSERT_EQ(w.parts.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(w.parts[i].sequence, i);
    EXPECT_EQ(open(w.parts[i]), std::vector<Bytes>{expected[i]}) << "part " << i + 1;
  }
}

TEST_F(PartsTest, SinglePageAtTheLimitPassesAndOneByteOverFails) {
  // The sealed size of this page, measured once.
  std::uint64_t sealed_size = 0;
  {
    // The exact size depends on the compressor, so it is measured instead of written down. The
    // same size and seed give the same page again below, and thus the same sealed size.
    TempDir probe_dir;
    PartWriter probe(cipher_, probe_dir.path().string(), 1, 1, nullptr);
    ASSERT_TRUE(write_part(probe, pages({2000}, 77)).ok());
    sealed_size = probe.parts[0].sizeBytes;
  }

  auto at_limit = writer();
  at_limit.max_sealed_part_bytes = sealed_size;
  ASSERT_TRUE(write_part(at_limit, pages({2000}, 77)).ok());

  TempDir over_dir;
  PartWriter over(cipher_, over_dir.path().string(), 1, 1, nullptr);
  // A single page cannot be halved, so one byte too many ends in an error rather than a split.
  over.max_sealed_part_bytes = sealed_size - 1;
  auto failed = write_part(over, pages({2000}, 77));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "upload failed: bootstrap page 0 encrypted size " + std::to_string(sealed_size) +
                                          " exceeds server maximum of " + std::to_string(sealed_size - 1));
  EXPECT_TRUE(over.parts.empty());
  EXPECT_TRUE(directory_names(over_dir.path()).empty());
}

TEST_F(PartsTest, OversizedPageAfterASplitNamesItsOwnSequence) {
  auto w = writer();
  EXPECT_EQ(w.max_sealed_part_bytes, 6291456u);  // the service's limit unless a test changes it
  w.max_sealed_part_bytes = 1500;
  // The pair is too large and is split. The 500-byte page fits and becomes part 1, while the
  // 3000-byte page is over the limit on its own, and the error must say page 1 although it was
  // alone in its half.
  auto failed = write_part(w, pages({500, 3000}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Upload);
  // `rfind` with position 0 tests for a prefix, which leaves the sealed size that follows open.
  EXPECT_EQ(failed.error().text().rfind("bootstrap page 1 encrypted size ", 0), 0u) << failed.error().text();
  // The first half was written and stays.
  ASSERT_EQ(w.parts.size(), 1u);
  EXPECT_EQ(directory_names(dir_.path() / "out"), std::set<std::string>{"part-00001.bin"});
}

TEST_F(PartsTest, CancellationBeforePackingOrAfterSealingWritesNothing) {
  for (int cancel_at : {1, 2}) {
    CancelFromReporter reporter(cancel_at);
    auto w = writer(&reporter);
    auto result = write_part(w, pages({100, 100}));
    ASSERT_FALSE(result.ok()) << cancel_at;
    EXPECT_EQ(result.error().display(), "operation cancelled");
    EXPECT_TRUE(w.parts.empty());
    EXPECT_TRUE(reporter.reports.empty());
    // The folder is still missing even when the second poll cancels, so it is created only after
    // sealing is done and that poll has passed.
    EXPECT_FALSE(fs::exists(dir_.path() / "out"));
  }
  // During a split each half polls again: the first half is written, the second is cancelled.
  CancelFromReporter reporter(5);  // polls: whole, first half (before, after sealing), second half
  auto w = writer(&reporter);
  // Two pages of 1000 bytes exceed this limit together but fit one by one, which forces the split
  // that the poll count above relies on.
  w.max_sealed_part_bytes = 1500;
  auto result = write_part(w, pages({1000, 1000}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Cancelled);
  EXPECT_EQ(w.parts.size(), 1u);
}

TEST_F(PartsTest, OutputPathWithoutParentFails) {
  PartWriter w(cipher_, "", 1, 1, nullptr);
  auto result = write_part(w, pages({10}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "upload failed: bootstrap output path missing parent");
  EXPECT_TRUE(w.parts.empty());
}

TEST_F(PartsTest, FileSystemFailuresAreIoErrors) {
  // The output directory cannot be created below a regular file.
  std::ofstream(dir_.path() / "file") << "x";
  PartWriter under_file(cipher_, (dir_.path() / "file" / "out").string(), 1, 1, nullptr);
  auto created = write_part(under_file, pages({10}));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind(), EngineError::Kind::Io);

  // The rename cannot replace a non-empty directory; the temporary file is removed again.
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out / "part-00001.bin" / "inside");
  auto w = writer();
  auto renamed = write_part(w, pages({10}));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(renamed.error().display().rfind("i/o failure: ", 0), 0u);
  EXPECT_FALSE(fs::exists(out / "part-00001.bin.tmp"));
  EXPECT_TRUE(w.parts.empty());
}

TEST_F(PartsTest, NamesPlantedInTheFolderAreReplacedNeverWrittenThrough) {
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  // Narrowed to the owner because a folder open to others is refused, and then the planted names
  // would not be reached.
  fs::permissions(out, fs::perms::owner_all);
  const fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "unrelated";
  const fs::path linked = dir_.path() / "linked.txt";
  std::ofstream(linked) << "hard";
  fs::create_symlink(victim, out / "part-00001.bin.tmp");   // at the temporary name
  fs::create_symlink(victim, out / "part-00002.bin");       // at the final name
  // Opening this name for writing and truncating it would change `linked.txt` itself, since both
  // names share one file.
  fs::create_hard_link(linked, out / "part-00003.bin.tmp");  // a second name of another file

  auto w = writer();
  // Part 1 meets the link at its temporary name, part 2 the one at its final name, and part 3 the
  // hard link.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(write_part(w, pages({100}, i + 1)).ok()) << i;
  EXPECT_EQ(read_file(victim), Bytes({'u', 'n', 'r', 'e', 'l', 'a', 't', 'e', 'd'}));
  EXPECT_EQ(read_file(linked), Bytes({'h', 'a', 'r', 'd'}));
  // The count was 2 after planting; 1 shows that the planted name was detached from the file
  // rather than reused.
  EXPECT_EQ(fs::hard_link_count(linked), 1u);
  for (const auto& part : w.parts) {
    EXPECT_FALSE(fs::is_symlink(part.filePath)) << part.filePath;
    EXPECT_EQ(fs::hard_link_count(part.filePath), 1u) << part.filePath;
    EXPECT_EQ(open(part).size(), 1u) << part.filePath;
  }
  for (const auto& entry : fs::directory_iterator(out)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(PartsTest, AFolderOpenToOthersIsRefused) {
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  // `fs::permissions` sets the mode exactly, whatever the umask, so the message below can name
  // 777.
  fs::permissions(out, fs::perms::all);
  auto w = writer();
  auto refused = write_part(w, pages({10}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "i/o failure: staging folder " + out.string() + " is open to other users (mode 777)");
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace engine::api::upload::sync_bootstrap
