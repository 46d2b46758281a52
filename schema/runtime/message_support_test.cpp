/*
 * Pins down equality, hashing and the debug description of messages, partly through the generated
 * types' operators and std::hash, partly by calling messagesEqual and messageHash on protobuf's
 * own types. Inputs that need exact control of the encoding, such as unknown fields or the order
 * of map entries, are spelled out as wire bytes and parsed; the results are then compared, hashed
 * or written back. The tests share no state, so they can run in any order.
 */
#include "runtime/message_support.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "account/v1/account.pandrel.h"
#include "auth/v1/auth.pandrel.h"
#include "common/v1/common.pandrel.h"
#include "devices/v1/devices.pandrel.h"
#include "sharedcards/v1/sharedcards.pandrel.h"

namespace pandrel::schema {
namespace {

// Takes ints so that hex bytes and character literals can mix in one list. A zero byte is kept,
// because the string grows by push_back and is not read from a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

template <class M>
M decoded(const std::string& data) {
  M m;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // and the test goes on with whatever m holds.
  EXPECT_TRUE(m.ParseFromString(data));
  return m;
}

TEST(MessageSupport, UnknownFieldsSurviveDecodeEncodeAfterKnownFields) {
  // Field 4 and 5 are reserved in CreateSharedCardResponse: kept as unknown, written back last.
  // Input order: unknown 5, known 1, unknown 4 (varint 7).
  const std::string input = bytes({0x2a, 0x01, 'z', 0x0a, 0x01, 'c', 0x20, 0x07});
  const auto card = decoded<Pandrel_Sharedcards_V1_CreateSharedCardResponse>(input);
  EXPECT_EQ(card.id(), "c");
  std::string out;
  ASSERT_TRUE(card.SerializeToString(&out));
  // Field 1 (tag 0x0a) moves to the front, while the unknown fields keep their arrival order, 5
  // before 4: tag 0x2a is 5 << 3 | 2 and tag 0x20 is 4 << 3 | 0.
  EXPECT_EQ(out, bytes({0x0a, 0x01, 'c', 0x2a, 0x01, 'z', 0x20, 0x07}));

  // A sign-out response declares nothing: everything it carries is kept.
  const std::string extra = bytes({0x08, 0x01, 0x12, 0x02, 'h', 'i'});
  const auto signOut = decoded<Pandrel_Auth_V1_SignOutResponse>(extra);
  ASSERT_TRUE(signOut.SerializeToString(&out));
  EXPECT_EQ(out, extra);
}

TEST(MessageSupport, MessagesDifferingOnlyInUnknownFieldsAreUnequal) {
  // The messages agree in field 1 and differ only in field 2 (tag 0x10, a varint), which is
  // missing here, then 1, then 2.
  const auto plain = decoded<Pandrel_Sharedcards_V1_FinalizeSharedCardResponse>(bytes({0x0a, 0x01, 'c'}));
  const auto withUnknown =
      decoded<Pandrel_Sharedcards_V1_FinalizeSharedCardResponse>(bytes({0x0a, 0x01, 'c', 0x10, 0x01}));
  const auto withOtherUnknown =
      decoded<Pandrel_Sharedcards_V1_FinalizeSharedCardResponse>(bytes({0x0a, 0x01, 'c', 0x10, 0x02}));
  EXPECT_NE(plain, withUnknown);
  EXPECT_NE(withUnknown, withOtherUnknown);
  EXPECT_EQ(withUnknown, decoded<Pandrel_Sharedcards_V1_FinalizeSharedCardResponse>(bytes({0x0a, 0x01, 'c', 0x10, 0x01})));
  // Unequal messages may share a hash in general; this holds only because the unknown fields are
  // mixed into it.
  EXPECT_NE(messageHash(plain), messageHash(withUnknown));
}

TEST(MessageSupport, PresenceTakesPartInEquality) {
  Pandrel_Common_V1_ErrorInfo absent;
  Pandrel_Common_V1_ErrorInfo emptyDetail;
  emptyDetail.set_detail("");
  EXPECT_NE(absent, emptyDetail);
  emptyDetail.clear_detail();
  EXPECT_EQ(absent, emptyDetail);

  Pandrel_Common_V1_ErrorInfo emptyRetry;
  // Asking for the mutable pointer is enough to make the nested message present, though nothing in
  // it is set.
  emptyRetry.mutable_retry_at();
  EXPECT_NE(absent, emptyRetry);

  // A plain field set to its default is the same as never set.
  Pandrel_Auth_V1_Session session;
  session.set_access_token("");
  EXPECT_EQ(session, Pandrel_Auth_V1_Session());

  Pandrel_Account_V1_LibraryStatRank zero;
  // Unlike the access token above, this field tracks presence, so an explicit 0 differs from never
  // set.
  zero.set_top_percent(0);
  EXPECT_NE(zero, Pandrel_Account_V1_LibraryStatRank());
}

TEST(MessageSupport, EqualityComparesFieldsListsAndNestedMessages) {
  Pandrel_Devices_V1_ListDevicesResponse a;
  a.add_devices()->set_device_id("one");
  a.add_devices()->set_device_id("two");
  Pandrel_Devices_V1_ListDevicesResponse b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(messageHash(a), messageHash(b));
  b.mutable_devices(1)->mutable_paired_at()->set_seconds(1);
  EXPECT_NE(a, b);
  // Undoes the change above, so that the next check sees a difference in order alone.
  b = a;
  b.mutable_devices()->SwapElements(0, 1);
  EXPECT_NE(a, b) << "lists compare in order";
  Pandrel_Devices_V1_Device unrecognised;
  unrecognised.set_platform(static_cast<Pandrel_Common_V1_DevicePlatform>(7));
  // Tag 0x10 is field 2 as a varint, so this parses to platform 7. The two are equal only if the
  // parser keeps that number in the field and not among the unknown fields.
  Pandrel_Devices_V1_Device alsoSeven = decoded<Pandrel_Devices_V1_Device>(bytes({0x10, 0x07}));
  EXPECT_EQ(unrecognised, alsoSeven);
}

TEST(MessageSupport, MapsCompareAndHashWhateverTheEntryOrder) {
  // The same two entries, arriving in opposite orders.
  const std::string ab = bytes({0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1', 0x1a, 0x06, 0x0a, 0x01, 'b', 0x12, 0x01, '2'});
  // Each entry is a nested message: 0x1a is field 3 with a length, 0x06 counts the bytes that
  // follow, then come the key under 0x0a and the value under 0x12.
  const std::string ba = bytes({0x1a, 0x06, 0x0a, 0x01, 'b', 0x12, 0x01, '2', 0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1'});
  const auto first = decoded<Pandrel_Sharedcards_V1_CreateSharedCardResponse>(ab);
  const auto second = decoded<Pandrel_Sharedcards_V1_CreateSharedCardResponse>(ba);
  EXPECT_EQ(first, second);
  EXPECT_EQ(messageHash(first), messageHash(second));

  auto differentValue = first;
  (*differentValue.mutable_required_headers())["b"] = "3";
  EXPECT_NE(first, differentValue);
  // Every entry of first is also in this copy, so a comparison that only looked up first's entries
  // would miss the third key.
  auto extraKey = first;
  (*extraKey.mutable_required_headers())["c"] = "";
  EXPECT_NE(first, extraKey);
}

TEST(MessageSupport, FloatingPointZeroesAreEqualAndNaNEqualsNothing) {
  // Struct's number_value is a plain double inside a oneof; Value lists give repeated doubles.
  google::protobuf::Value positive;
  positive.set_number_value(0.0);
  google::protobuf::Value negative;
  negative.set_number_value(-0.0);
  EXPECT_TRUE(messagesEqual(positive, negative));
  EXPECT_EQ(messageHash(positive), messageHash(negative));

  google::protobuf::Value nan;
  nan.set_number_value(std::numeric_limits<double>::quiet_NaN());
  google::protobuf::Value otherNan;
  otherNan.set_number_value(-std::numeric_limits<double>::quiet_NaN());
  // Comparing an object with itself rules out a shortcut that treats the same address as equal.
  EXPECT_FALSE(messagesEqual(nan, nan));
  EXPECT_FALSE(messagesEqual(nan, otherNan));
  // The two NaNs differ in their sign bit, so hashing the raw bits would tell them apart.
  EXPECT_EQ(messageHash(nan), messageHash(otherNan));

  google::protobuf::ListValue list;
  list.add_values()->set_number_value(-0.0);
  google::protobuf::ListValue list2;
  list2.add_values()->set_number_value(0.0);
  EXPECT_TRUE(messagesEqual(list, list2));
  EXPECT_EQ(messageHash(list), messageHash(list2));

  // Struct holds a map<string, Value>: order-free and zero-sign-free at once.
  google::protobuf::Struct s1;
  (*s1.mutable_fields())["x"].set_number_value(-0.0);
  (*s1.mutable_fields())["y"].set_string_value("v");
  // Filled in the opposite order to s1 and with the other zero, so the map values must be compared
  // by the same numeric rule as plain fields.
  google::protobuf::Struct s2;
  (*s2.mutable_fields())["y"].set_string_value("v");
  (*s2.mutable_fields())["x"].set_number_value(0.0);
  EXPECT_TRUE(messagesEqual(s1, s2));
  EXPECT_EQ(messageHash(s1), messageHash(s2));
}

// Neither message has a field set, so the type alone must make them unequal and must also enter
// the hash.
TEST(MessageSupport, MessagesOfDifferentTypesAreNeverEqual) {
  Pandrel_Devices_V1_ListDevicesRequest listRequest;
  Pandrel_Account_V1_DeleteAccountRequest deleteRequest;
  EXPECT_FALSE(messagesEqual(listRequest, deleteRequest));
  EXPECT_NE(messageHash(listRequest), messageHash(deleteRequest));
}

TEST(MessageSupport, HashesServeUnorderedContainers) {
  std::unordered_set<Pandrel_Auth_V1_Session> sessions;
  Pandrel_Auth_V1_Session a;
  a.set_user_id("u");
  Pandrel_Auth_V1_Session b;
  b.set_user_id("u");
  sessions.insert(a);
  sessions.insert(b);
  EXPECT_EQ(sessions.size(), 1U);
  // The set holds its own copies, so changing b does not disturb the stored element or its bucket.
  b.set_device_id("d");
  sessions.insert(b);
  EXPECT_EQ(sessions.size(), 2U);
}

TEST(MessageSupport, DebugDescriptionNeverShowsFieldValues) {
  Pandrel_Auth_V1_Session session;
  session.set_access_token("secret-access-token");
  session.set_refresh_token("secret-refresh-token");
  const std::string description = debugDescription(session);
  EXPECT_EQ(description, "PandrelSchema.Pandrel_Auth_V1_Session");
  std::ostringstream streamed;
  // The stream operator is another way for a message to reach a log, so it must print the same
  // text.
  streamed << session;
  EXPECT_EQ(streamed.str(), description);
  EXPECT_EQ(streamed.str().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace pandrel::schema
