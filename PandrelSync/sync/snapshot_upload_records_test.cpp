/*
 * Checks the JSON form of the snapshot upload records and two judgements a manifest makes about
 * itself. Requests are encoded, compared with an exact text, decoded and encoded again, so key
 * order and optional fields are pinned in both directions. Answers and manifests are decoded from
 * literal texts, and refusals are checked by error kind and by the path of the offending field.
 * manifestWith builds manifests in memory for the byte-count and scheme checks, while kManifest is
 * a valid JSON base that withMember turns into bad variants.
 */
#include "sync/snapshot_upload_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "sync/record_test_support.h"

namespace pandrel::sync {
namespace {

using coding::encodeJSON;
using Kind = coding::JSONDecodingErrorKind;
using testing::decodeOrFail;
using testing::expectDecodeFailure;
using testing::withMember;

// The largest value the record's byte counts can hold; the byte-count cases use it to reach the
// edge of int64 addition.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

TEST(SnapshotUploadRecords, StartRequestWritesRequiredKeysInOrderAndOptionalsOnlyWhenSet) {
  // The unset optionals are the snapshot id at the front and the four sizes and counts at the
  // back. The expected text shows that an unset field leaves neither a key nor a null behind.
  const SyncV5SnapshotStartRequest bare(std::nullopt, "pair-1", SyncV5SnapshotKind::full, 0, 41, 300, "ab12",
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(encodeJSON(bare),
            R"({"pair_id":"pair-1","snapshot_kind":"full","base_seq":0,"covers_through_seq":41,"total_bytes":300,)"
            R"("payload_sha256":"ab12"})");

  // The record count is set to 0, which differs from unset: "record_count":0 has to appear. An
  // encoder that tested the number instead of the optional would drop it. The default part size is
  // 5 * 1024 * 1024, hence 5242880 in the text.
  const SyncV5SnapshotStartRequest full("snap-9", "pair-1", SyncV5SnapshotKind::compact, 7, 41, 300, "ab12",
                                        SyncProtocolLimits::v5SnapshotDefaultPartBytes, 0, 12, 3);
  const std::string json = encodeJSON(full);
  EXPECT_EQ(json,
            R"({"snapshot_id":"snap-9","pair_id":"pair-1","snapshot_kind":"compact","base_seq":7,)"
            R"("covers_through_seq":41,"total_bytes":300,"payload_sha256":"ab12","preferred_part_size_bytes":5242880,)"
            R"("record_count":0,"message_count":12,"chunk_count":3})");

  // The getters are checked for a few fields; encoding the decoded record again covers the rest,
  // because a lost or changed field would alter the text.
  const auto back = decodeOrFail<SyncV5SnapshotStartRequest>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshotId(), "snap-9");
  EXPECT_EQ(back->snapshotKind(), SyncV5SnapshotKind::compact);
  EXPECT_EQ(back->recordCount(), 0);
  EXPECT_EQ(back->chunkCount(), 3);
  EXPECT_EQ(encodeJSON(*back), json);

  // Keys that are absent must come back as empty optionals, not as zeros or empty strings.
  const auto bareBack = decodeOrFail<SyncV5SnapshotStartRequest>(encodeJSON(bare));
  ASSERT_TRUE(bareBack);
  EXPECT_FALSE(bareBack->snapshotId());
  EXPECT_FALSE(bareBack->preferredPartSizeBytes());
}

TEST(SnapshotUploadRecords, PresignRequestTellsNoPartsFromAnEmptyList) {
  const SyncV5SnapshotPresignPart part(2, 5242880, "ff00");
  // Three states are kept apart: parts unset writes no key, parts set but empty writes "parts":[],
  // and a filled list writes its objects. part_numbers is not optional, so it is written as []
  // even when it is empty.
  const std::pair<SyncV5SnapshotPresignPartsRequest, const char*> cases[] = {
      {{{1, 2}, std::nullopt}, R"({"part_numbers":[1,2]})"},
      {{{1, 2}, std::vector<SyncV5SnapshotPresignPart>{}}, R"({"part_numbers":[1,2],"parts":[]})"},
      {{{}, std::vector<SyncV5SnapshotPresignPart>{part}},
       R"({"part_numbers":[],"parts":[{"part_number":2,"size_bytes":5242880,"sha256":"ff00"}]})"},
  };
  for (const auto& [request, json] : cases) {
    EXPECT_EQ(encodeJSON(request), json);
    const auto back = decodeOrFail<SyncV5SnapshotPresignPartsRequest>(json);
    ASSERT_TRUE(back);
    // Presence is compared on its own, since a reader looping over the parts could not tell none
    // from an empty list.
    EXPECT_EQ(back->parts().has_value(), request.parts().has_value()) << json;
    EXPECT_EQ(encodeJSON(*back), json);
  }
}

TEST(SnapshotUploadRecords, StartAnswerNeedsItsPartNumbersAndReadsVerificationTolerantly) {
  // A missing verification and a null one both read as none, and the unknown member "x" is skipped
  // without an error.
  const std::pair<const char*, std::optional<std::string>> accepted[] = {
      {R"({"snapshot_id":"s","uploaded_part_numbers":[1,3]})", std::nullopt},
      {R"({"snapshot_id":"s","uploaded_part_numbers":[1,3],"upload_verification":null})", std::nullopt},
      {R"({"snapshot_id":"s","uploaded_part_numbers":[1,3],"upload_verification":"s3_sha256_v1","x":1})",
       std::string("s3_sha256_v1")},
  };
  for (const auto& [json, verification] : accepted) {
    const auto answer = decodeOrFail<SyncV5SnapshotStartResponse>(json);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->snapshotId(), "s");
    EXPECT_EQ(answer->uploadedPartNumbers(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(answer->uploadVerification(), verification) << json;
  }

  // The rows separate the ways a field can fail: absent gives keyNotFound, null gives
  // valueNotFound, and a wrong JSON type gives typeMismatch. 9223372036854775808 is 2^63, one
  // above the int64 maximum, so it has the right type but does not fit and is dataCorrupted. Path
  // indexes count from 0: in [1,"2"] the bad element is [1].
  const std::tuple<const char*, Kind, const char*> refused[] = {
      {R"({"snapshot_id":"s"})", Kind::keyNotFound, "uploaded_part_numbers"},
      {R"({"snapshot_id":"s","uploaded_part_numbers":null})", Kind::valueNotFound, "uploaded_part_numbers"},
      {R"({"snapshot_id":"s","uploaded_part_numbers":[1,"2"]})", Kind::typeMismatch, "uploaded_part_numbers[1]"},
      {R"({"snapshot_id":"s","uploaded_part_numbers":[9223372036854775808]})", Kind::dataCorrupted,
       "uploaded_part_numbers[0]"},
      {R"({"snapshot_id":"s","uploaded_part_numbers":[],"upload_verification":1})", Kind::typeMismatch,
       "upload_verification"},
      {R"({"uploaded_part_numbers":[]})", Kind::keyNotFound, "snapshot_id"},
  };
  for (const auto& [json, kind, path] : refused) expectDecodeFailure<SyncV5SnapshotStartResponse>(json, kind, path);
}

TEST(SnapshotUploadRecords, PresignedHeadersMissingAreNoneAndEmptyAreEmpty) {
  // Missing and null headers both give none, while {} gives a set but empty map. The third and
  // first rows would be indistinguishable if the decoder fell back to an empty map.
  const std::pair<const char*, std::optional<SyncV5UploadHeaders>> cases[] = {
      {R"({"part_number":1,"upload_url":"http://127.0.0.1/p1"})", std::nullopt},
      {R"({"part_number":1,"upload_url":"http://127.0.0.1/p1","upload_headers":null})", std::nullopt},
      {R"({"part_number":1,"upload_url":"http://127.0.0.1/p1","upload_headers":{}})", SyncV5UploadHeaders{}},
      {R"({"part_number":1,"upload_url":"http://127.0.0.1/p1","upload_headers":{"x-amz-checksum-sha256":"q="}})",
       SyncV5UploadHeaders{{"x-amz-checksum-sha256", "q="}}},
  };
  for (const auto& [part, headers] : cases) {
    // Each case is the text of a single part, so it is wrapped in an answer here; the size check
    // must stop the test before parts()[0] is read.
    const auto answer =
        decodeOrFail<SyncV5SnapshotPresignPartsResponse>(std::string(R"({"snapshot_id":"s","parts":[)") + part + "]}");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->parts().size(), 1U);
    EXPECT_EQ(answer->parts()[0].uploadURL(), "http://127.0.0.1/p1");
    EXPECT_EQ(answer->parts()[0].uploadHeaders(), headers) << part;
  }
  // One bad header value refuses the whole answer, although "a" before it is valid. The path goes
  // through the array index and ends in the header's own name.
  expectDecodeFailure<SyncV5SnapshotPresignPartsResponse>(
      R"({"snapshot_id":"s","parts":[{"part_number":1,"upload_url":"u","upload_headers":{"a":"b","c":1}}]})",
      Kind::typeMismatch, "parts[0].upload_headers.c");
  expectDecodeFailure<SyncV5SnapshotPresignPartsResponse>(R"({"snapshot_id":"s"})", Kind::keyNotFound, "parts");
}

TEST(SnapshotUploadRecords, FinalizeRecords) {
  // Both parts have a size_bytes 16 above their compressed_size: 90 + 16 = 106 here and 10 + 16 =
  // 26 in the second. This one has no etag, so its object must end at sha256.
  const SyncV5SnapshotFinalizePart first(1, 0, "chunk-0", "AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA==", 90, 120, 106,
                                         "aa", std::nullopt);
  // The etag value contains quotation marks of its own, so the encoder has to escape them and the
  // decoder has to restore them for the round trip to match.
  const SyncV5SnapshotFinalizePart second(2, 1, "chunk-1", "AQEBAQEBAQEBAQEB", "AQEBAQEBAQEBAQEBAQEBAQ==", 10, 11, 26,
                                          "bb", "\"etag-2\"");
  const SyncV5SnapshotFinalizeRequest request({first, second}, std::string(SyncV5UploadVerification::s3SHA256V1));
  const std::string json = encodeJSON(request);
  EXPECT_EQ(json,
            R"({"parts":[{"part_number":1,"sequence":0,"chunk_id":"chunk-0","iv_b64":"AAAAAAAAAAAAAAAA",)"
            R"("auth_tag_b64":"AAAAAAAAAAAAAAAAAAAAAA==","compressed_size":90,"original_size":120,"size_bytes":106,)"
            R"("sha256":"aa"},{"part_number":2,"sequence":1,"chunk_id":"chunk-1","iv_b64":"AQEBAQEBAQEBAQEB",)"
            R"("auth_tag_b64":"AQEBAQEBAQEBAQEBAQEBAQ==","compressed_size":10,"original_size":11,"size_bytes":26,)"
            R"("sha256":"bb","etag":"\"etag-2\""}],"upload_verification":"s3_sha256_v1"})");
  const auto back = decodeOrFail<SyncV5SnapshotFinalizeRequest>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeJSON(*back), json);
  // An empty parts list is still written because the field is required, while the unset
  // verification leaves no key.
  EXPECT_EQ(encodeJSON(SyncV5SnapshotFinalizeRequest({}, std::nullopt)), R"({"parts":[]})");
  // Giving withMember an empty text removes the member. Its pointer /parts/1 and the error path
  // parts[1] both count from 0, so both mean the second part.
  expectDecodeFailure<SyncV5SnapshotFinalizeRequest>(withMember(json, "/parts/1/size_bytes", ""), Kind::keyNotFound,
                                                     "parts[1].size_bytes");

  const auto active = decodeOrFail<SyncV5SnapshotFinalizeResponse>(R"({"status":"active"})");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->status(), SyncV5SnapshotStatus::active);
  // Unknown text and known text in another case are dataCorrupted: the value is a string but names
  // no status. A number is a typeMismatch. All five failures report the same path, "status".
  const std::tuple<const char*, Kind> refused[] = {
      {R"({"status":"finalized"})", Kind::dataCorrupted},
      {R"({"status":"ACTIVE"})", Kind::dataCorrupted},
      {R"({"status":2})", Kind::typeMismatch},
      {R"({"status":null})", Kind::valueNotFound},
      {R"({})", Kind::keyNotFound},
  };
  for (const auto& [text, kind] : refused) expectDecodeFailure<SyncV5SnapshotFinalizeResponse>(text, kind, "status");
}

// Builds a manifest with one part per entry of `ciphertextBytes`. The total, the part sizes and
// the verification scheme are what callers vary; the other texts and numbers are fixed fillers.
SyncV5SnapshotManifest manifestWith(std::int64_t totalBytes, const std::vector<std::int64_t>& ciphertextBytes,
                                    std::optional<std::string> uploadVerification = std::nullopt) {
  std::vector<SyncV5SnapshotPart> parts;
  // Part numbers start at 1, so index 0 becomes part 1.
  for (std::size_t i = 0; i < ciphertextBytes.size(); ++i) {
    parts.emplace_back(static_cast<std::int64_t>(i + 1), "http://127.0.0.1/p", "c", "iv", "tag", 1, 1,
                       ciphertextBytes[i], "h");
  }
  return SyncV5SnapshotManifest("snap", "pair", SyncStream::messages, SyncV5SnapshotKind::full, 0, 1, "device",
                                SyncV5SnapshotStatus::active, 1, 1, static_cast<std::int64_t>(parts.size()),
                                totalBytes, "digest", std::nullopt, std::move(uploadVerification),
                                "2026-12-16T09:00:00.000Z", std::nullopt, std::move(parts));
}

TEST(SnapshotUploadRecords, CiphertextByteCountIsConsistentOnlyWhenThePartsAddUpExactly) {
  // Adding up is not enough: 100 - 1 + 201 is 300, yet the row is refused because a part is
  // negative, and a total of -1 is refused even when a single part of -1 matches it. No parts fit
  // a total of 0 but not 5. At the upper edge, (max - 1) + 1 equals max and is accepted, while max
  // + 1 has to be refused without a signed addition that overflows.
  const std::tuple<std::int64_t, std::vector<std::int64_t>, bool> cases[] = {
      {300, {100, 200}, true},
      {300, {100, 150}, false},
      {300, {100, -1, 201}, false},
      {300, {-1, 301}, false},
      {-1, {}, false},
      {-1, {-1}, false},
      {0, {}, true},
      {5, {}, false},
      {0, {0, 0}, true},
      {kInt64Max, {kInt64Max}, true},
      {kInt64Max, {kInt64Max, 1}, false},
      {kInt64Max, {kInt64Max - 1, 1}, true},
  };
  for (const auto& [totalBytes, parts, consistent] : cases) {
    EXPECT_EQ(manifestWith(totalBytes, parts).hasConsistentCiphertextByteCount(), consistent)
        << totalBytes << " over " << parts.size() << " parts";
  }
}

TEST(SnapshotUploadRecords, OnlyTheExactSchemeNameUsesPartVerification) {
  // The scheme name is compared exactly: another case or another version suffix does not count,
  // and neither does an unset name.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::string("s3_sha256_v1"), true},
      {std::string("S3_SHA256_V1"), false},
      {std::string("s3_sha256_v2"), false},
      {std::string(""), false},
      {std::nullopt, false},
  };
  for (const auto& [verification, uses] : cases) {
    EXPECT_EQ(manifestWith(0, {}, verification).usesS3SHA256PartVerification(), uses) << verification.value_or("none");
  }
}

// A valid base for the tests below: the ciphertext sizes 100 + 200 equal total_bytes 300.
// "metadata" is a member the record does not know, and key_epoch, finalized_at and
// upload_verification are left out.
constexpr const char* kManifest = R"({
  "snapshot_id": "snap-1", "pair_id": "pair-1", "stream": "messages", "snapshot_kind": "full",
  "base_seq": 0, "covers_through_seq": 41, "source_device_id": "mac-1", "status": "active",
  "record_count": 10, "message_count": 8, "chunk_count": 2, "total_bytes": 300, "payload_sha256": "ab",
  "created_at": "2026-12-16T09:00:00.000Z", "metadata": {"ignored": true},
  "parts": [
    {"part_number": 1, "s3_url": "http://127.0.0.1/1", "chunk_id": "c1", "iv_b64": "iv", "auth_tag_b64": "t",
     "compressed_size": 80, "original_size": 100, "ciphertext_bytes": 100, "sha256": "h1"},
    {"part_number": 2, "s3_url": "http://127.0.0.1/2", "chunk_id": "c2", "iv_b64": "iv", "auth_tag_b64": "t",
     "compressed_size": 180, "original_size": 200, "ciphertext_bytes": 200, "sha256": "h2"}]})";

TEST(SnapshotUploadRecords, ManifestDecodesAndNamesItsFirstBadField) {
  const auto manifest = decodeOrFail<SyncV5SnapshotManifest>(kManifest);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->stream(), SyncStream::messages);
  EXPECT_EQ(manifest->status(), SyncV5SnapshotStatus::active);
  // These keys are absent from the text, so the getters must give none.
  EXPECT_FALSE(manifest->keyEpoch());
  EXPECT_FALSE(manifest->finalizedAt());
  ASSERT_EQ(manifest->parts().size(), 2U);
  EXPECT_EQ(manifest->parts()[1].s3URL(), "http://127.0.0.1/2");
  EXPECT_TRUE(manifest->hasConsistentCiphertextByteCount());
  EXPECT_FALSE(manifest->usesS3SHA256PartVerification());

  // Each row changes one member of kManifest: an empty value removes it, and a name starting with
  // a slash reaches into the parts. key_epoch is not in the base, so that row adds it. -1.5 is a
  // number but not a whole one, hence dataCorrupted, while true is not a number at all, hence
  // typeMismatch.
  const std::tuple<const char*, const char*, Kind, const char*> refused[] = {
      {"stream", "", Kind::keyNotFound, "stream"},
      {"stream", R"("photos")", Kind::dataCorrupted, "stream"},
      {"snapshot_kind", R"("Full")", Kind::dataCorrupted, "snapshot_kind"},
      {"status", R"("finalized")", Kind::dataCorrupted, "status"},
      {"total_bytes", "-1.5", Kind::dataCorrupted, "total_bytes"},
      {"key_epoch", "7", Kind::typeMismatch, "key_epoch"},
      {"created_at", "null", Kind::valueNotFound, "created_at"},
      {"/parts/1/ciphertext_bytes", "", Kind::keyNotFound, "parts[1].ciphertext_bytes"},
      {"/parts/0/ciphertext_bytes", "true", Kind::typeMismatch, "parts[0].ciphertext_bytes"},
      {"parts", "{}", Kind::typeMismatch, "parts"},
  };
  for (const auto& [member, value, kind, path] : refused) {
    expectDecodeFailure<SyncV5SnapshotManifest>(withMember(kManifest, member, value), kind, path);
  }
  // Several bad fields: the first in the record's order wins.
  expectDecodeFailure<SyncV5SnapshotManifest>(withMember(withMember(kManifest, "status", "1"), "pair_id", ""),
                                              Kind::keyNotFound, "pair_id");
}

}  // namespace
}  // namespace pandrel::sync
