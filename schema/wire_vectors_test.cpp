// The wire forms the schema promises, as a table: each case builds a message, checks its exact
// bytes, decodes those bytes again and checks the result equals the message it started from.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/v1/account.pandrel.h"
#include "anonymousmetrics/v1/anonymousmetrics.pandrel.h"
#include "auth/v1/auth.pandrel.h"
#include "common/v1/common.pandrel.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "journeys/v1/journeys.pandrel.h"
#include "productanalytics/v1/productanalytics.pandrel.h"
#include "sharedcards/v1/sharedcards.pandrel.h"
#include "shortcuts/v1/shortcuts.pandrel.h"
#include "sync/v1/catchup.pandrel.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/onboarding_run.pandrel.h"
#include "sync/v1/records.pandrel.h"
#include "sync/v1/report.pandrel.h"
#include "sync/v1/snapshot.pandrel.h"
#include "record_table_test_support.h"

namespace {

using pandrel::schema::testing::bytes;
using pandrel::schema::testing::hex;

using WireCase = pandrel::schema::testing::WireVector;

// Turns a typed fill function into a factory without arguments that returns the base Message, so
// one table can hold cases of many message types. M must be named at each call, since it can't be
// deduced from a lambda passed as a std::function; the lambda's auto& then becomes M&.
template <class M>
pandrel::schema::testing::RecordFactory make(std::function<void(M&)> fill) {
  // Captures fill by copy because the parameter ends when make returns, while the factory is
  // stored in the table and called later.
  return [fill] {
    // A new message on every call, so calls never share state and a factory can be run more than
    // once.
    auto m = std::make_unique<M>();
    fill(*m);
    // Moves ownership into a pointer to the base class, which compiles only if M derives from
    // google::protobuf::Message. The caller owns the result.
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// Expected bytes read as a tag, then a value. A tag is the field number times 8 plus the wire
// type: 0x08 is field 1 as a varint (type 0), 0x12 is field 2 with a length (type 2). A field that
// tracks presence is written once set, even when empty or zero; a plain field holding its default
// adds no bytes, so an expected "" means nothing was written.
TEST(WireVectors, EncodeToExactBytesAndDecodeBackEqual) {
  using namespace pandrel;
  // 4294967295 as a varint: four bytes of seven one-bits with the continuation bit set cover 28
  // bits, and 0x0f carries the remaining 4.
  const std::string max32 = bytes({0xff, 0xff, 0xff, 0xff, 0x0f});
  // Each row is a name, a factory and the expected bytes. Filling the table only stores the
  // factories; no message is built until one is called.
  const std::vector<WireCase> cases = {
      {"ErrorInfo reason 10 alone", make<Pandrel_Common_V1_ErrorInfo>([](auto& m) {
         // Number 10 is 0x0a, after tag 0x08 for field 1. The other fields are unset and add
         // nothing.
         m.set_reason(common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED);
       }),
       bytes({0x08, 0x0a})},
      {"ErrorInfo present empty detail", make<Pandrel_Common_V1_ErrorInfo>([](auto& m) { m.set_detail(""); }),
       bytes({0x12, 0x00})},
      {"ErrorInfo reason 99 undeclared", make<Pandrel_Common_V1_ErrorInfo>([](auto& m) {
         // The cast makes an enum value with no declared name. Its number is still written as an
         // ordinary varint, 99 being 0x63, so a value from a newer schema survives a round trip.
         m.set_reason(static_cast<Pandrel_Common_V1_ErrorReason>(99));
       }),
       bytes({0x08, 0x63})},
      {"ErrorInfo default", make<Pandrel_Common_V1_ErrorInfo>([](auto&) {}), ""},
      {"ErrorInfo present empty retry_at", make<Pandrel_Common_V1_ErrorInfo>([](auto& m) { m.mutable_retry_at(); }),
       bytes({0x1a, 0x00})},
      {"Session default", make<Pandrel_Auth_V1_Session>([](auto&) {}), ""},
      {"Session plain empty strings", make<Pandrel_Auth_V1_Session>([](auto& m) {
         // These strings have no presence: setting one to "" is the same as never setting it,
         // unlike detail in ErrorInfo, which gives 0x12 0x00.
         m.set_access_token("");
         m.set_user_id("");
       }),
       ""},
      {"RefreshSessionRequest rotate false", make<Pandrel_Auth_V1_RefreshSessionRequest>([](auto& m) {
         // False is the default of a plain bool, so an explicit false can't be told from an unset
         // field on the wire.
         m.set_rotate_refresh_token(false);
       }),
       ""},
      {"RefreshSessionRequest rotate true", make<Pandrel_Auth_V1_RefreshSessionRequest>([](auto& m) {
         m.set_rotate_refresh_token(true);
       }),
       bytes({0x10, 0x01})},
      {"RefreshSessionResponse present empty refresh token",
       make<Pandrel_Auth_V1_RefreshSessionResponse>([](auto& m) { m.set_refresh_token(""); }), bytes({0x12, 0x00})},
      {"SignInWithAppleRequest platform macos", make<Pandrel_Auth_V1_SignInWithAppleRequest>([](auto& m) {
         // Tag 0x30 is 6 * 8 + 0, field 6 as a varint, and macOS is number 2.
         m.set_platform(common::v1::DEVICE_PLATFORM_MACOS);
       }),
       bytes({0x30, 0x02})},
      {"SignInWithAppleRequest platform unspecified", make<Pandrel_Auth_V1_SignInWithAppleRequest>([](auto& m) {
         // The unspecified value is number 0, the default, so setting it leaves the message empty.
         m.set_platform(common::v1::DEVICE_PLATFORM_UNSPECIFIED);
       }),
       ""},
      {"SignInWithAppleResponse empty present session",
       make<Pandrel_Auth_V1_SignInWithAppleResponse>([](auto& m) { m.mutable_session(); }), bytes({0x0a, 0x00})},
      {"Device with only device_id", make<Pandrel_Devices_V1_Device>([](auto& m) {
         m.set_device_id("d");
         // Adds no bytes: the expected form holds only field 1, with length 1 and the letter d.
         m.set_platform(common::v1::DEVICE_PLATFORM_UNSPECIFIED);
       }),
       bytes({0x0a, 0x01, 'd'})},
      {"Device platform 7 undeclared", make<Pandrel_Devices_V1_Device>([](auto& m) {
         // Kept as its number, 7, just like an undeclared error reason.
         m.set_platform(static_cast<Pandrel_Common_V1_DevicePlatform>(7));
       }),
       bytes({0x10, 0x07})},
      {"Device present empty public key", make<Pandrel_Devices_V1_Device>([](auto& m) { m.set_public_key(""); }),
       bytes({0x22, 0x00})},
      {"ListDevicesResponse empty", make<Pandrel_Devices_V1_ListDevicesResponse>([](auto&) {}), ""},
      {"ListDevicesResponse one default device",
       make<Pandrel_Devices_V1_ListDevicesResponse>([](auto& m) { m.add_devices(); }), bytes({0x0a, 0x00})},
      {"StartMacPairingRequest empty device name",
       make<Pandrel_Devices_V1_StartMacPairingRequest>([](auto& m) { m.set_device_name(""); }), bytes({0x12, 0x00})},
      {"GetPairingStatusResponse unspecified", make<Pandrel_Devices_V1_GetPairingStatusResponse>([](auto& m) {
         m.set_status(devices::v1::PAIRING_STATUS_UNSPECIFIED);
       }),
       ""},
      {"GetPairingStatusResponse status 9 undeclared", make<Pandrel_Devices_V1_GetPairingStatusResponse>([](auto& m) {
         m.set_status(static_cast<Pandrel_Devices_V1_PairingStatus>(9));
       }),
       bytes({0x08, 0x09})},
      {"ConfirmPairingResponse only ios device id",
       make<Pandrel_Devices_V1_ConfirmPairingResponse>([](auto& m) { m.set_ios_device_id("p"); }),
       bytes({0x12, 0x01, 'p'})},
      {"DeleteAccountResponse both false", make<Pandrel_Account_V1_DeleteAccountResponse>([](auto&) {}), ""},
      {"ReportLibraryStatsRequest conversations 12 alone",
       make<Pandrel_Account_V1_ReportLibraryStatsRequest>([](auto& m) {
         // Zero in a plain counter is dropped, so only conversations appears: tag 0x10 for field
         // 2, then 12 as 0x0c. LibraryStatRank differs, as its top_percent of 0 is written.
         m.set_messages(0);
         m.set_conversations(12);
       }),
       bytes({0x10, 0x0c})},
      {"ReportLibraryStatsRequest largest uint32",
       make<Pandrel_Account_V1_ReportLibraryStatsRequest>([](auto& m) { m.set_messages(4294967295U); }),
       bytes({0x08}) + max32},
      {"LibraryStatRank top percent 0 present",
       make<Pandrel_Account_V1_LibraryStatRank>([](auto& m) { m.set_top_percent(0); }), bytes({0x08, 0x00})},
      {"LibraryStatRank absent", make<Pandrel_Account_V1_LibraryStatRank>([](auto&) {}), ""},
      {"CreateSharedCardRequest defaults", make<Pandrel_Sharedcards_V1_CreateSharedCardRequest>([](auto& m) {
         // A number, a byte string and a text, each at its default, together still encode to
         // nothing.
         m.set_size_bytes(0);
         m.set_sha256("");
         m.set_sender_name("");
       }),
       ""},
      {"CreateSharedCardRequest largest size",
       make<Pandrel_Sharedcards_V1_CreateSharedCardRequest>([](auto& m) { m.set_size_bytes(4294967295U); }),
       bytes({0x08}) + max32},
      {"CreateSharedCardResponse one header", make<Pandrel_Sharedcards_V1_CreateSharedCardResponse>([](auto& m) {
         (*m.mutable_required_headers())["a"] = "b";
       }),
       bytes({0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, 'b'})},
      {"ClaimAttributionRequest source unspecified",
       make<Pandrel_Sharedcards_V1_ClaimAttributionRequest>([](auto& m) {
         m.set_source(sharedcards::v1::REFERRAL_SOURCE_UNSPECIFIED);
       }),
       ""},
      {"ClaimAttributionRequest source link", make<Pandrel_Sharedcards_V1_ClaimAttributionRequest>([](auto& m) {
         // The link source is number 2, not 1, so the wire value must not be taken from its
         // position in the list of cases.
         m.set_source(sharedcards::v1::REFERRAL_SOURCE_LINK);
       }),
       bytes({0x10, 0x02})},
      {"ClaimAttributionRequest source 1 undeclared",
       make<Pandrel_Sharedcards_V1_ClaimAttributionRequest>([](auto& m) {
         // Number 1 lies in the gap between unspecified (0) and link (2). It is carried unchanged
         // rather than dropped or mapped to a neighbour.
         m.set_source(static_cast<Pandrel_Sharedcards_V1_ReferralSource>(1));
       }),
       bytes({0x10, 0x01})},
      {"ClaimAttributionResponse own card", make<Pandrel_Sharedcards_V1_ClaimAttributionResponse>([](auto& m) {
         m.set_outcome(sharedcards::v1::ATTRIBUTION_OUTCOME_OWN_CARD);
       }),
       bytes({0x08, 0x02})},
      {"GetInstallLinkRequest protocol 0",
       make<Pandrel_Shortcuts_V1_GetInstallLinkRequest>([](auto& m) { m.set_protocol(0); }), ""},
      {"GetInstallLinkRequest protocol 3",
       make<Pandrel_Shortcuts_V1_GetInstallLinkRequest>([](auto& m) { m.set_protocol(3); }), bytes({0x08, 0x03})},
      {"GetInstallFileResponse empty file",
       make<Pandrel_Shortcuts_V1_GetInstallFileResponse>([](auto& m) { m.set_file(""); }), ""},

      // Sync records.
      {"EventEnvelope present empty trace id",
       make<Pandrel_Sync_V1_EventEnvelope>([](auto& m) { m.set_trace_id(""); }), bytes({0x7a, 0x00})},
      {"EventEnvelope kind new message and seq", make<Pandrel_Sync_V1_EventEnvelope>([](auto& m) {
         // 300 needs two varint bytes, low seven bits first: 300 % 128 is 44 (0x2c), which becomes
         // 0xac with the continuation bit, then 300 / 128 is 2. Tag 0x20 is field 4.
         m.set_seq(300);
         // Tag 0x40 is field 8. Fields come out here in field number order, so seq precedes the
         // kind.
         m.set_event_kind(sync::v1::EVENT_KIND_NEW_MESSAGE);
       }),
       bytes({0x20, 0xac, 0x02, 0x40, 0x01})},
      {"SnapshotManifest present empty key epoch",
       make<Pandrel_Sync_V1_SnapshotManifest>([](auto& m) { m.set_key_epoch(""); }), bytes({0x72, 0x00})},
      {"SnapshotManifest present empty metadata",
       make<Pandrel_Sync_V1_SnapshotManifest>([](auto& m) { m.mutable_metadata(); }), bytes({0x82, 0x01, 0x00})},
      {"SnapshotManifest two parts in list order", make<Pandrel_Sync_V1_SnapshotManifest>([](auto& m) {
         // Each add_parts call appends an element and returns a pointer to it. Field 19 with a
         // length gives 19 * 8 + 2 = 154, too large for one varint byte, so the tag is 0x9a 0x01.
         // It is repeated before each part, followed by length 2 and the part's own 0x08 and
         // number.
         m.add_parts()->set_part_number(1);
         m.add_parts()->set_part_number(2);
       }),
       bytes({0x9a, 0x01, 0x02, 0x08, 0x01, 0x9a, 0x01, 0x02, 0x08, 0x02})},
      {"SnapshotManifest default", make<Pandrel_Sync_V1_SnapshotManifest>([](auto&) {}), ""},

      // Snapshot service.
      {"StartSnapshotUploadRequest present empty snapshot id and zero record count",
       make<Pandrel_Sync_V1_StartSnapshotUploadRequest>([](auto& m) {
         // Both fields track presence, so the empty id gives 0x12 0x00 and the zero count gives
         // 0x58 0x00, with 0x58 being field 11 as a varint. A receiver can tell a zero count from
         // a missing one.
         m.set_snapshot_id("");
         m.set_record_count(0);
       }),
       bytes({0x12, 0x00, 0x58, 0x00})},
      {"StartSnapshotUploadRequest kind compact", make<Pandrel_Sync_V1_StartSnapshotUploadRequest>([](auto& m) {
         m.set_snapshot_kind(sync::v1::SNAPSHOT_KIND_COMPACT);
       }),
       bytes({0x20, 0x02})},
      {"StartSnapshotUploadResponse parts 1 2 3 packed",
       make<Pandrel_Sync_V1_StartSnapshotUploadResponse>([](auto& m) {
         // Repeated numbers are packed: one tag (0x2a, field 5 with a length), the total length 3,
         // then the bare values. Repeated messages, such as manifest parts, carry a tag per
         // element instead.
         m.add_uploaded_part_numbers(1);
         m.add_uploaded_part_numbers(2);
         m.add_uploaded_part_numbers(3);
       }),
       bytes({0x2a, 0x03, 0x01, 0x02, 0x03})},
      {"PresignedPart one upload header", make<Pandrel_Sync_V1_PresignedPart>([](auto& m) {
         (*m.mutable_upload_headers())["a"] = "b";
       }),
       bytes({0x2a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, 'b'})},
      {"PresignedPart no upload headers", make<Pandrel_Sync_V1_PresignedPart>([](auto& m) { m.set_part_number(0); }),
       ""},
      {"FinalizeSnapshotUploadResponse active", make<Pandrel_Sync_V1_FinalizeSnapshotUploadResponse>([](auto& m) {
         // Tag 0x18 is field 3 as a varint; the active status is number 2.
         m.set_status(sync::v1::SNAPSHOT_STATUS_ACTIVE);
       }),
       bytes({0x18, 0x02})},
      {"FinalizeSnapshotUploadResponse unspecified",
       make<Pandrel_Sync_V1_FinalizeSnapshotUploadResponse>([](auto& m) {
         m.set_status(sync::v1::SNAPSHOT_STATUS_UNSPECIFIED);
       }),
       ""},

      // Catch-up and push tokens.
      {"GetCurrentRequest present applied seq 0",
       make<Pandrel_Sync_V1_GetCurrentRequest>([](auto& m) { m.set_applied_seq(0); }), bytes({0x10, 0x00})},
      {"GetCurrentRequest without applied seq", make<Pandrel_Sync_V1_GetCurrentRequest>([](auto&) {}), ""},
      {"GetCurrentResponse caught up alone", make<Pandrel_Sync_V1_GetCurrentResponse>([](auto& m) {
         m.set_status(sync::v1::CURRENT_STATUS_CAUGHT_UP);
       }),
       bytes({0x08, 0x01})},
      {"AckRequest present empty snapshot id",
       make<Pandrel_Sync_V1_AckRequest>([](auto& m) { m.set_snapshot_id(""); }), bytes({0x1a, 0x00})},
      {"GetStatusResponse latest seq 0", make<Pandrel_Sync_V1_GetStatusResponse>([](auto& m) { m.set_latest_seq(0); }),
       ""},
      {"RegisterPushTokenRequest environment unspecified",
       make<Pandrel_Sync_V1_RegisterPushTokenRequest>([](auto& m) {
         // Another plain enum at 0, so the request is indistinguishable from one that never set
         // the environment.
         m.set_environment(sync::v1::APNS_ENVIRONMENT_UNSPECIFIED);
       }),
       ""},

      // Onboarding runs.
      {"OnboardingRun progress 0", make<Pandrel_Sync_V1_OnboardingRun>([](auto& m) { m.set_display_progress(0); }),
       ""},
      {"CompleteRunRequest run id alone", make<Pandrel_Sync_V1_CompleteRunRequest>([](auto& m) { m.set_run_id("r"); }),
       bytes({0x0a, 0x01, 'r'})},
      {"CompleteRunRequest present record count 0", make<Pandrel_Sync_V1_CompleteRunRequest>([](auto& m) {
         m.set_run_id("r");
         // Tag 0x20 and a zero byte follow the run id because record_count tracks presence. The
         // row above, which never sets it, ends after the id.
         m.set_record_count(0);
       }),
       bytes({0x0a, 0x01, 'r', 0x20, 0x00})},
      {"StartRunRequest without target", make<Pandrel_Sync_V1_StartRunRequest>([](auto&) {}), ""},

      // Keys.
      {"GetKeyResponse present zero created at",
       make<Pandrel_Sync_V1_GetKeyResponse>([](auto& m) { m.mutable_created_at(); }), bytes({0x22, 0x00})},
      {"PublishKeyRequest binary wrapped key", make<Pandrel_Sync_V1_PublishKeyRequest>([](auto& m) {
         m.set_target_device_id("p");
         // The explicit length 2 is needed because the data starts with a zero byte; built from
         // the literal alone, the string would end there and be empty. The bytes field carries
         // 0x00 and 0xff unchanged.
         m.set_wrapped_key(std::string("\0\xff", 2));
       }),
       bytes({0x12, 0x01, 'p', 0x1a, 0x02, 0x00, 0xff})},
      {"Refusal run expired", make<Pandrel_Sync_V1_Refusal>([](auto& m) {
         m.set_reason(sync::v1::REFUSAL_REASON_RUN_EXPIRED);
       }),
       bytes({0x08, 0x04})},

      // Reports.
      {"ReportRunRequest present empty timings",
       make<Pandrel_Sync_V1_ReportRunRequest>([](auto& m) { m.mutable_timings(); }), bytes({0x6a, 0x00})},
      {"ReportFailureRequest host class unspecified",
       make<Pandrel_Sync_V1_ReportFailureRequest>([](auto& m) {
         // A plain enum set to 0, dropped like an unset one.
         m.set_host_class(sync::v1::FAILURE_HOST_CLASS_UNSPECIFIED);
       }),
       ""},
      {"RunTimings present bundle build 0", make<Pandrel_Sync_V1_RunTimings>([](auto& m) { m.set_bundle_build_ms(0); }),
       bytes({0x30, 0x00})},

      // Journeys.
      {"Details status 200", make<Pandrel_Journeys_V1_Details>([](auto& m) { m.set_status(200); }),
       bytes({0x38, 0xc8, 0x01})},
      {"Details present count 0", make<Pandrel_Journeys_V1_Details>([](auto& m) { m.set_count(0); }),
       bytes({0x28, 0x00})},
      {"JourneyEvent present empty operation id",
       make<Pandrel_Journeys_V1_JourneyEvent>([](auto& m) { m.set_operation_id(""); }), bytes({0x3a, 0x00})},
      {"JourneyEvent empty metadata still carried", make<Pandrel_Journeys_V1_JourneyEvent>([](auto& m) {
         // mutable_metadata creates the submessage, and that alone makes it present. The false
         // inside adds nothing, so the result is tag 0x32 (field 6) with length 0.
         m.mutable_metadata()->set_simulator(false);
       }),
       bytes({0x32, 0x00})},
      {"UploadBatchRequest schema 2 on macOS", make<Pandrel_Journeys_V1_UploadBatchRequest>([](auto& m) {
         m.set_schema_version(2);
         // Tag 0x20 is field 4, written after the schema version in field 1.
         m.set_platform(journeys::v1::PLATFORM_MACOS);
       }),
       bytes({0x08, 0x02, 0x20, 0x02})},
      {"UploadBatchRequest platform unspecified", make<Pandrel_Journeys_V1_UploadBatchRequest>([](auto& m) {
         m.set_schema_version(2);
         // Only the schema version remains: the zero platform is left out even though another
         // field is set.
         m.set_platform(journeys::v1::PLATFORM_UNSPECIFIED);
       }),
       bytes({0x08, 0x02})},

      // Anonymous metrics.
      {"ScoreResponse present empty rank",
       make<Pandrel_Anonymousmetrics_V1_ScoreResponse>([](auto& m) { m.mutable_rank(); }), bytes({0x0a, 0x00})},
      {"ScoreResponse sample size 1",
       make<Pandrel_Anonymousmetrics_V1_ScoreResponse>([](auto& m) { m.set_sample_size(1); }), bytes({0x10, 0x01})},
      {"ScoreRequest unspecified metric and value 0", make<Pandrel_Anonymousmetrics_V1_ScoreRequest>([](auto& m) {
         // Both fields are plain and at zero, so the whole request encodes to an empty string.
         m.set_metric(anonymousmetrics::v1::METRIC_UNSPECIFIED);
         m.set_value(0);
       }),
       ""},
      {"ScoreRequest all-time metric", make<Pandrel_Anonymousmetrics_V1_ScoreRequest>([](auto& m) {
         m.set_metric(anonymousmetrics::v1::METRIC_ALL_TIME_MESSAGES);
       }),
       bytes({0x10, 0x02})},

      // Product analytics.
      {"ResolveInstallAttributionResponse search ads with ids",
       make<Pandrel_Productanalytics_V1_ResolveInstallAttributionResponse>([](auto& m) {
         m.set_channel(productanalytics::v1::INSTALL_CHANNEL_APPLE_SEARCH_ADS);
         // A negative value in this field is sign-extended to 64 bits, so -1 takes ten varint
         // bytes: nine of 0xff for 63 bits and a final 0x01. A zigzag type would take one byte and
         // break the expected form.
         m.set_campaign_id(-1);
         m.set_ad_group_id(7);
       }),
       bytes({0x08, 0x02, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x18, 0x07})},
      {"GetPushIdentityTokenResponse empty token no expiry",
       make<Pandrel_Productanalytics_V1_GetPushIdentityTokenResponse>([](auto& m) { m.set_token(""); }), ""},
  };

  pandrel::schema::testing::expectWireVectors(cases);
}

// Checks what a reader sees after decoding: which fields report presence, and what the getters
// return for absent ones.
TEST(WireVectors, DecodedPresenceAndDefaults) {
  using namespace pandrel;
  Pandrel_Common_V1_ErrorInfo info;
  // ASSERT rather than EXPECT, since the checks after it mean nothing if decoding failed.
  ASSERT_TRUE(info.ParseFromString(bytes({0x12, 0x00})));
  // Field 2 arrived with length 0, so it is present although its text is empty; only has_detail
  // shows the difference from absence.
  EXPECT_TRUE(info.has_detail());
  EXPECT_EQ(info.detail(), "");
  EXPECT_FALSE(info.has_retry_at());
  // Reading an absent submessage gives a default instance, not a null, so the chained call is
  // valid and yields 0.
  EXPECT_EQ(info.retry_at().seconds(), 0);
  EXPECT_EQ(info.reason(), common::v1::ERROR_REASON_UNSPECIFIED);
  // Parsing replaces the old contents instead of merging into them. The same object had detail set
  // a moment ago, and empty input, a valid message of all defaults, must clear it.
  ASSERT_TRUE(info.ParseFromString(""));
  EXPECT_FALSE(info.has_detail());
  EXPECT_EQ(info.detail(), "");

  Pandrel_Common_V1_ErrorInfo undeclared;
  ASSERT_TRUE(undeclared.ParseFromString(bytes({0x08, 0x63})));
  // 0x63 is 99. The number is kept rather than reset to unspecified, so code that switches on a
  // decoded reason must expect values outside the declared ones.
  EXPECT_EQ(static_cast<int>(undeclared.reason()), 99);
  EXPECT_FALSE(common::v1::ErrorReason_IsValid(undeclared.reason()));

  Pandrel_Auth_V1_SignInWithAppleResponse signIn;
  ASSERT_TRUE(signIn.ParseFromString(""));
  EXPECT_FALSE(signIn.has_session());
  EXPECT_EQ(signIn.session().access_token(), "");
  EXPECT_FALSE(signIn.has_session()) << "reading an absent message field leaves it absent";
  // Unlike the const getter used above, the mutable accessor creates the submessage, so merely
  // calling it makes the session present.
  signIn.mutable_session()->set_user_id("u");
  EXPECT_TRUE(signIn.has_session());

  Pandrel_Account_V1_ReportLibraryStatsResponse stats;
  // Only field 2, conversations, is sent, as an empty submessage. It counts as present while
  // messages stays absent.
  ASSERT_TRUE(stats.ParseFromString(bytes({0x12, 0x00})));
  EXPECT_FALSE(stats.has_messages());
  // Two levels of absence in one chain: messages is missing, and its default instance has no
  // top_percent either.
  EXPECT_FALSE(stats.messages().has_top_percent());
  EXPECT_TRUE(stats.has_conversations());

  Pandrel_Shortcuts_V1_GetInstallLinkResponse link;
  ASSERT_TRUE(link.ParseFromString(""));
  EXPECT_FALSE(link.has_link());
  // The default link reports protocol 0 and an empty url, so only has_link tells a missing link
  // from an empty one.
  EXPECT_EQ(link.link().protocol(), 0U);
  EXPECT_EQ(link.link().url(), "");

  Pandrel_Sharedcards_V1_CreateSharedCardResponse card;
  (*card.mutable_required_headers())["x-one"] = "1";
  (*card.mutable_required_headers())["x-two"] = "2";
  // With two map entries the order on the wire isn't fixed, so this case compares decoded contents
  // rather than exact bytes. The one-entry maps in the table have just one possible order.
  std::string encoded;
  ASSERT_TRUE(card.SerializeToString(&encoded));
  Pandrel_Sharedcards_V1_CreateSharedCardResponse cardBack;
  ASSERT_TRUE(cardBack.ParseFromString(encoded));
  EXPECT_EQ(cardBack.required_headers().size(), 2U);
  EXPECT_EQ(cardBack.required_headers().at("x-two"), "2");
  EXPECT_EQ(cardBack, card);
}

TEST(WireVectors, MalformedInputFailsToDecode) {
  using namespace pandrel;
  // Each input breaks the encoding itself. A value must be complete even for a field the message
  // doesn't know, so the failure doesn't depend on what Session declares. In the first, the length
  // says 5 but one byte follows; in the third, 0xff has its continuation bit set and nothing comes
  // next.
  const std::string cases[] = {
      bytes({0x0a, 0x05, 'a'}),  // length beyond the end
      bytes({0x08}),             // tag without its value
      bytes({0x08, 0xff}),       // unfinished varint
      bytes({0x00, 0x01}),       // field number 0
  };
  for (const std::string& input : cases) {
    // A new message per input, so nothing left by a failed parse reaches the next one.
    Pandrel_Auth_V1_Session session;
    // EXPECT lets the remaining inputs run after a failure, and the hex text shows which one was
    // accepted.
    EXPECT_FALSE(session.ParseFromString(input)) << hex(input);
  }
}

// Pins the size of each list and, for some, its last entry. Adding or removing an enum value
// changes a size, so the number here must change with the schema.
TEST(WireVectors, EnumCasesAreTheDeclaredValuesInNumberOrder) {
  using namespace pandrel;
  EXPECT_EQ(common::v1::ErrorReason_allCases.size(), 38U);
  // 38 entries ending at number 40 mean the numbers have gaps: without any, counting from 0, the
  // last would be 37. A position in the list is therefore not the wire number.
  EXPECT_EQ(static_cast<int>(common::v1::ErrorReason_allCases.back()), 40);
  // The size is asserted first because the next line indexes the list; a shorter one would be read
  // out of bounds. Link sits at index 1 although its wire number is 2.
  ASSERT_EQ(sharedcards::v1::ReferralSource_allCases.size(), 2U);
  EXPECT_EQ(sharedcards::v1::ReferralSource_allCases[1], sharedcards::v1::REFERRAL_SOURCE_LINK);
  ASSERT_EQ(devices::v1::PairingStatus_allCases.size(), 5U);
  EXPECT_EQ(devices::v1::PairingStatus_allCases[4], devices::v1::PAIRING_STATUS_NOT_FOUND);
  EXPECT_EQ(common::v1::DevicePlatform_allCases.size(), 3U);

  EXPECT_EQ(sync::v1::FailureErrorClass_allCases.size(), 17U);
  EXPECT_EQ(sync::v1::FailureErrorClass_allCases.back(), sync::v1::FAILURE_ERROR_CLASS_UNKNOWN);
  EXPECT_EQ(sync::v1::FailureStage_allCases.size(), 10U);
  EXPECT_EQ(sync::v1::RunStatus_allCases.size(), 9U);
  EXPECT_EQ(sync::v1::RunStatus_allCases.back(), sync::v1::RUN_STATUS_EXPIRED);
  EXPECT_EQ(sync::v1::RunPhase_allCases.size(), 8U);
  EXPECT_EQ(sync::v1::RunPhase_allCases.back(), sync::v1::RUN_PHASE_FAILED);
  // Five entries make index 4 the last, while the same value is number 4 on the wire.
  ASSERT_EQ(sync::v1::RefusalReason_allCases.size(), 5U);
  EXPECT_EQ(sync::v1::RefusalReason_allCases[4], sync::v1::REFUSAL_REASON_RUN_EXPIRED);
  EXPECT_EQ(sync::v1::CurrentStatus_allCases.size(), 4U);
  EXPECT_EQ(sync::v1::ApnsEnvironment_allCases.size(), 3U);
  EXPECT_EQ(sync::v1::SnapshotReason_allCases.size(), 7U);
  EXPECT_EQ(productanalytics::v1::InstallChannel_allCases.size(), 4U);
  EXPECT_EQ(anonymousmetrics::v1::Metric_allCases.size(), 3U);
  EXPECT_EQ(journeys::v1::Platform_allCases.size(), 3U);
}

// Checks the two spellings of a type name: the dotted schema name, and the C++ name with each part
// capitalised and joined by underscores.
TEST(WireVectors, FullNamesAndGeneratedTypeNames) {
  using namespace pandrel;
  EXPECT_EQ(schema::protoMessageName<Pandrel_Common_V1_ErrorInfo>(), "pandrel.common.v1.ErrorInfo");
  EXPECT_EQ(schema::protoMessageName<Pandrel_Auth_V1_Session>(), "pandrel.auth.v1.Session");
  // Works from a runtime descriptor instead of a template argument; descriptor() returns a
  // pointer, hence the dereference.
  EXPECT_EQ(schema::generatedTypeName(*Pandrel_Sharedcards_V1_ClaimAttributionRequest::descriptor()),
            "Pandrel_Sharedcards_V1_ClaimAttributionRequest");
  EXPECT_EQ(schema::protoMessageName<Pandrel_Sync_V1_PublishKeyRequest>(), "pandrel.sync.v1.PublishKeyRequest");
  EXPECT_EQ(schema::protoMessageName<Pandrel_Sync_V1_StartRunResponse>(), "pandrel.sync.v1.StartRunResponse");
  // Only the first letter of a package part is raised, so anonymousmetrics becomes
  // Anonymousmetrics.
  EXPECT_EQ(schema::generatedTypeName(*Pandrel_Anonymousmetrics_V1_Rank::descriptor()),
            "Pandrel_Anonymousmetrics_V1_Rank");
  // The five run responses carry the same single field but are distinct types, never equal.
  EXPECT_FALSE(schema::messagesEqual(Pandrel_Sync_V1_StartRunResponse(), Pandrel_Sync_V1_GetRunResponse()));
  // The two install requests have the same single field but are distinct types, never equal.
  Pandrel_Shortcuts_V1_GetInstallLinkRequest linkRequest;
  // Both requests are left at their defaults and would encode to the same empty bytes, so the
  // comparison can only fail on the type.
  Pandrel_Shortcuts_V1_GetInstallFileRequest fileRequest;
  EXPECT_FALSE(schema::messagesEqual(linkRequest, fileRequest));
}

}  // namespace
