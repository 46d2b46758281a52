// Device records from service messages, their JSON form and counts, and the device service client's
// shared transport.

#include "account/device_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connect/curl_http_client.h"

namespace pandrel::account {
namespace {

namespace devicesV1 = pandrel::devices::v1;

// With no nanoseconds given, the printed time ends in .000Z.
google::protobuf::Timestamp timestamp(std::int64_t seconds, std::int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// A device with only the fields a case looks at.
Device deviceOf(std::string id, std::string platform = "ios", bool active = true, std::string pairedAt = "") {
  // The values are matched to the fields of Device by position, so adding or moving a field there
  // means changing this line and the other brace-built devices below.
  return Device{std::move(id), std::move(platform), std::nullopt, false, std::move(pairedAt), std::nullopt, std::nullopt,
                active};
}

TEST(DeviceRecordsTest, PlatformNumbersAndDisplayNames) {
  struct Case {
    // A plain int, so that the table can hold a number outside the enum, such as 77.
    int platform;
    std::optional<std::string> name;
    std::string wantPlatform;
    std::string wantDisplay;
    std::string wantIcon;
  };
  const Case cases[] = {
      {0, std::nullopt, "ios", "iPhone", "iphone"},
      {1, "Ada's iPhone", "ios", "Ada's iPhone", "iphone"},
      {2, std::nullopt, "macos", "Mac", "desktopcomputer"},
      {2, "", "macos", "Mac", "desktopcomputer"},  // an empty name displays by platform
      {1, "", "ios", "iPhone", "iphone"},
      {77, std::nullopt, "ios", "iPhone", "iphone"},  // a number the schema does not know
  };
  for (const Case& c : cases) {
    devicesV1::Device message;
    message.set_device_id("D");
    // The generated enum accepts numbers it has no name for, so the cast carries 77 through to the
    // conversion, which must fall back to "ios".
    message.set_platform(static_cast<common::v1::DevicePlatform>(c.platform));
    if (c.name) message.set_device_name(*c.name);
    const Device device = Device::fromServiceDevice(message);
    EXPECT_EQ(device.platform, c.wantPlatform) << c.platform;
    // The name is kept exactly as sent, even when empty; the fallback to a platform word belongs
    // to displayName alone.
    EXPECT_EQ(device.deviceName, c.name) << c.platform;
    EXPECT_EQ(device.displayName(), c.wantDisplay) << c.platform;
    EXPECT_EQ(device.platformIcon(), c.wantIcon) << c.platform;
  }
  // The service conversion writes only lower-case words, so these spellings stand for records from
  // elsewhere, such as decoded JSON.
  for (const char* platform : {"MacOS", "MAC", "macos"}) {
    EXPECT_EQ(deviceOf("D", platform).displayName(), "Mac") << platform;
  }
  EXPECT_EQ(deviceOf("D", "watch").displayName(), "Device");
  EXPECT_EQ(deviceOf("D", "IOS").platformIcon(), "iphone");
}

TEST(DeviceRecordsTest, KeysTimesAndRevocation) {
  devicesV1::Device message;
  message.set_device_id("PHONE-1");
  message.set_platform(common::v1::DEVICE_PLATFORM_IOS);
  // Present but empty, which must count as having no key.
  message.set_public_key("");
  *message.mutable_paired_at() = timestamp(1709626150, 123'456'789);  // 2024-03-05T08:09:10.123Z
  *message.mutable_revoked_at() = timestamp(1709712000);
  *message.mutable_last_seen_at() = timestamp(1709700000, 5'000'000);
  Device device = Device::fromServiceDevice(message);
  EXPECT_FALSE(device.hasPublicKey);
  EXPECT_EQ(device.pairedAt, "2024-03-05T08:09:10.123Z");
  EXPECT_EQ(device.revokedAt, "2024-03-06T08:00:00.000Z");
  EXPECT_EQ(device.lastSeenAt, "2024-03-06T04:40:00.005Z");
  EXPECT_FALSE(device.isActive);
  ASSERT_TRUE(device.pairedDate());
  // 1709626150 seconds and 123 ms make 1709626150123. The other 456789 ns were lost when the time
  // was printed, so the date comes back with whole milliseconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(device.pairedDate()->time_since_epoch()).count(),
            1709626150123);
  ASSERT_TRUE(device.lastSeenDate());

  devicesV1::Device bare;
  bare.set_device_id("MAC-1");
  bare.set_platform(common::v1::DEVICE_PLATFORM_MACOS);
  bare.set_public_key("BASE64KEY");
  device = Device::fromServiceDevice(bare);
  EXPECT_TRUE(device.hasPublicKey);
  // paired_at was never set, and the record still has a time that prints: the epoch.
  EXPECT_EQ(device.pairedAt, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(device.revokedAt, std::nullopt);
  EXPECT_EQ(device.lastSeenAt, std::nullopt);
  EXPECT_EQ(device.lastSeenDate(), std::nullopt);
  EXPECT_TRUE(device.isActive);
  // Text that is no instant gives no date and does not throw.
  EXPECT_FALSE(deviceOf("D", "ios", true, "yesterday").pairedDate());
}

TEST(DeviceRecordsTest, TimestampsOutsideThePrintableRangeStillPrint) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string want;
  };
  // Seconds and nanoseconds are held in range separately. Nanoseconds of 2000000000 become
  // 999999999 and print as .999; they do not carry over into two more seconds. Second -1 with
  // 999999999 ns is the last millisecond before the epoch. The year 3000 lies past 2262, where a
  // 64-bit count of nanoseconds ends.
  const Case cases[] = {
      {INT64_MAX, 0, "9999-12-31T23:59:59.000Z"},
      {INT64_MIN, 0, "0001-01-01T00:00:00.000Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999Z"},
      {0, -5, "1970-01-01T00:00:00.000Z"},
      {0, 2'000'000'000, "1970-01-01T00:00:00.999Z"},
      {32503680000, 0, "3000-01-01T00:00:00.000Z"},  // past what a nanosecond date holds
  };
  for (const Case& c : cases) {
    devicesV1::Device message;
    *message.mutable_paired_at() = timestamp(c.seconds, c.nanos);
    *message.mutable_revoked_at() = timestamp(c.seconds, c.nanos);
    // The same value goes through the required and the optional time, so both must be clamped
    // alike.
    const Device device = Device::fromServiceDevice(message);
    EXPECT_EQ(device.pairedAt, c.want) << c.seconds;
    EXPECT_EQ(device.revokedAt, c.want) << c.seconds;
  }
}

TEST(DeviceRecordsTest, JSONKeepsFieldOrderLeavesOutAbsentOptionalsAndIgnoresUnknownKeys) {
  const Device full{"PHONE-1", "ios", "Ada's iPhone", true, "2024-03-05T08:09:10.123Z", "2024-03-06T08:00:00.000Z",
                    "2024-03-06T04:40:00.005Z", false};
  // Compares the whole text, so a change in the order of the keys fails here even though the JSON
  // would mean the same.
  EXPECT_EQ(coding::encodeJSON(full),
            R"({"deviceId":"PHONE-1","platform":"ios","deviceName":"Ada's iPhone","hasPublicKey":true,)"
            R"("pairedAt":"2024-03-05T08:09:10.123Z","revokedAt":"2024-03-06T08:00:00.000Z",)"
            R"("lastSeenAt":"2024-03-06T04:40:00.005Z","isActive":false})");
  const Device bare{"MAC-1", "macos", std::nullopt, false, "1970-01-01T00:00:00.000Z", std::nullopt, std::nullopt, true};
  // The three absent optionals leave no key behind, not even a null.
  EXPECT_EQ(coding::encodeJSON(bare),
            R"({"deviceId":"MAC-1","platform":"macos","hasPublicKey":false,)"
            R"("pairedAt":"1970-01-01T00:00:00.000Z","isActive":true})");
  for (const Device& device : {full, bare}) {
    // Decoding has to restore absent optionals as absent, or the comparison with the original
    // would fail.
    auto back = coding::decodeJSON<Device>(coding::encodeJSON(device));
    ASSERT_TRUE(back.isSuccess());
    EXPECT_EQ(back.value(), device);
  }
  // Holds an unknown key in first place and an explicit null for the name, which must read the
  // same as a missing key.
  auto extra = coding::decodeJSON<Device>(
      R"({"colour":"blue","deviceId":"X","platform":"ios","hasPublicKey":false,"pairedAt":"p","isActive":true,"deviceName":null})");
  ASSERT_TRUE(extra.isSuccess());
  EXPECT_EQ(extra.value().deviceName, std::nullopt);
  EXPECT_FALSE(coding::decodeJSON<Device>(R"({"deviceId":"X","platform":"ios","pairedAt":"p","isActive":true})")
                   .isSuccess());  // hasPublicKey is required

  const DeviceSummary summary{3, 2, 1};
  EXPECT_EQ(coding::encodeJSON(summary), R"({"total":3,"active":2,"revoked":1})");
  // Keys are found by name, so neither their order nor the extra one matters when reading.
  EXPECT_EQ(coding::decodeJSON<DeviceSummary>(R"({"revoked":1,"x":0,"total":3,"active":2})").value(), summary);
  // A missing count is an error, although it could be worked out from the other two.
  EXPECT_FALSE(coding::decodeJSON<DeviceSummary>(R"({"total":3,"active":2})").isSuccess());
}

TEST(DeviceRecordsTest, Summaries) {
  EXPECT_EQ(DeviceSummary::of({}), (DeviceSummary{0, 0, 0}));
  // Only B is inactive, so three devices give 2 active and 1 revoked.
  const std::vector<Device> three{deviceOf("A"), deviceOf("B", "ios", false), deviceOf("C", "macos")};
  EXPECT_EQ(DeviceSummary::of(three), (DeviceSummary{3, 2, 1}));
}

TEST(DeviceRecordsTest, OneTransportPerSessionAndBearerHeaders) {
  auto session = std::make_shared<connect::CurlHTTPClient>();
  auto other = std::make_shared<connect::CurlHTTPClient>();
  // The clients are only built and compared; no call is made, so nothing has to listen on these
  // ports.
  const auto a = makeDeviceServiceClient("http://127.0.0.1:1", session);
  const auto b = makeDeviceServiceClient("http://127.0.0.1:2", session);
  EXPECT_NE(a.client(), b.client());
  // Asking twice for the same session must give the same object, and another session a different
  // one, even though both are of the same class.
  EXPECT_EQ(deviceServiceTransport(session), deviceServiceTransport(session));
  EXPECT_NE(deviceServiceTransport(session), deviceServiceTransport(other));
  // Compares the whole header set, so any header beyond authorization would fail the check too.
  EXPECT_EQ(bearerAuthorizationHeaders(crypto::SecretBytes::fromText("tok")),
            (rpc::Headers{{"authorization", {"Bearer tok"}}}));
}

}  // namespace
}  // namespace pandrel::account
