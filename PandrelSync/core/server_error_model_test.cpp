/*
 * Checks how a failed service call becomes an application error, from the reason number up to a
 * client's own error type. Small builders assemble ConnectError values with serialized ErrorInfo
 * details, so the payload tests go through the real protobuf encoding and parsing. The code tests
 * compare the enum, its raw texts and the schema's reason names with one another. ClientFailure
 * stands for a service client's error type, and its alternatives show which branch of clientError
 * was taken.
 */
#include "core/server_error_model.h"

#include <cctype>
#include <unordered_set>
#include <variant>

#include <gtest/gtest.h>

#include "common/v1/common.pandrel.h"
#include "core/connect/http_client.h"
#include "core/json_coding.h"

namespace pandrel::core {
namespace {

using rpc::Code;

// Optional arguments are set on the message only when given, so a test can tell an absent detail
// from an empty one. The type name is written out here rather than taken from the descriptor,
// which makes a renamed message show up as a failing test.
rpc::ErrorDetail infoDetail(common::v1::ErrorReason reason, std::optional<std::string> detail = std::nullopt,
                            std::optional<std::pair<std::int64_t, std::int32_t>> retryAt = std::nullopt) {
  common::v1::ErrorInfo info;
  info.set_reason(reason);
  if (detail) info.set_detail(*detail);
  if (retryAt) {
    info.mutable_retry_at()->set_seconds(retryAt->first);
    info.mutable_retry_at()->set_nanos(retryAt->second);
  }
  return {"pandrel.common.v1.ErrorInfo", info.SerializeAsString()};
}

// Leaves underlyingError unset, so the result stands for a failure the service itself reported.
// Tests of transport failures assign that field afterwards.
rpc::ConnectError connectError(Code code, std::optional<std::string> message, std::vector<rpc::ErrorDetail> details) {
  rpc::ConnectError error;
  error.code = code;
  error.message = std::move(message);
  error.details = std::move(details);
  return error;
}

std::string asciiLowercaseForTest(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(AppErrorCode, RawValuesBothWaysAndFromReasons) {
  std::unordered_set<std::string_view> seen;
  for (AppErrorCode code : kAllAppErrorCodes) {
    const std::string_view raw = rawValue(code);
    // A repeated text would make insert return false. Together with the size check after the loop
    // this shows that the list holds 38 different codes.
    EXPECT_TRUE(seen.insert(raw).second) << raw;
    EXPECT_EQ(fromRawValue<AppErrorCode>(raw), code) << raw;
    // Each raw text contains capital letters, so its lowercase form is a different string and an
    // exact match must refuse it.
    EXPECT_EQ(fromRawValue<AppErrorCode>(asciiLowercaseForTest(raw)), std::nullopt) << raw;
    EXPECT_EQ(std::hash<AppErrorCode>{}(code), std::hash<std::string_view>{}(raw));
  }
  EXPECT_EQ(seen.size(), 38U);
  EXPECT_EQ(fromRawValue<AppErrorCode>("AUTH/DEVICE_REVOKED"), AppErrorCode::authDeviceRevoked);
  EXPECT_EQ(fromRawValue<AppErrorCode>("auth/device_revoked"), std::nullopt);

  // Every reason of the schema gives the code of the same name; 0 and unknown numbers give
  // COMMON/UNKNOWN.
  const auto* reasons = common::v1::ErrorReason_descriptor();
  // Walking the schema's descriptor instead of a fixed list means that a reason added to the
  // schema without a matching code fails here.
  for (int i = 0; i < reasons->value_count(); ++i) {
    const auto* value = reasons->value(i);
    const std::string name = value->name();  // ERROR_REASON_SYNC_SNAPSHOT_NOT_FOUND
    const std::string_view raw = rawValue(appErrorCodeFromReason(value->number()));
    // Number 0 has no code named after it, so it is checked by itself and skips the name
    // comparison.
    if (value->number() == 0) {
      EXPECT_EQ(raw, "COMMON/UNKNOWN");
      continue;
    }
    // Dropping the 13-character prefix leaves SYNC_SNAPSHOT_NOT_FOUND, and replacing the first
    // underscore gives SYNC/SNAPSHOT_NOT_FOUND. Later underscores stay, so this works as long as a
    // domain name is a single word.
    std::string expected(name.substr(std::string("ERROR_REASON_").size()));
    expected[expected.find('_')] = '/';
    EXPECT_EQ(raw, expected) << name;
  }
  // These cover the gap between 36 and 40, the first number past the last code, a distant one and
  // a negative one.
  for (int unknown : {37, 38, 39, 41, 99, -1}) {
    EXPECT_EQ(appErrorCodeFromReason(unknown), AppErrorCode::commonUnknown) << unknown;
  }
  for (AppErrorCode code : kAllAppErrorCodes) {
    // The expected set is spelled out separately, so a code added to the switch in isAuthRejection
    // by mistake is caught too.
    const bool auth = code == AppErrorCode::authUnauthorized || code == AppErrorCode::authInvalidToken ||
                      code == AppErrorCode::authDeviceNotFound || code == AppErrorCode::authDeviceRevoked;
    EXPECT_EQ(isAuthRejection(code), auth) << rawValue(code);
  }
}

TEST(ConnectCode, HTTPStatuses) {
  const int expected[] = {200, 499, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(httpStatus(static_cast<Code>(code)), expected[code]) << code;
  }
  // 17 is the first number past the table, tried both as a plain number and through the enum
  // overload.
  EXPECT_EQ(httpStatusForConnectCode(17), 500);
  EXPECT_EQ(httpStatus(static_cast<Code>(17)), 500);
}

TEST(SharedErrorPayload, ReadsTheFirstErrorInfoThatDecodes) {
  using common::v1::ErrorReason;
  struct Case {
    const char* name;
    rpc::ConnectError error;
    std::optional<SharedErrorPayload> expected;
  };
  // Expected values list code, message, status, detail and retry time in that order. In the second
  // case the missing message becomes "", while the empty detail stays present, and 1800000000
  // seconds plus 500000000 nanoseconds must equal the same second plus 500 milliseconds.
  const Case cases[] = {
      {"not found with one ErrorInfo",
       connectError(Code::notFound, "no such snapshot", {infoDetail(common::v1::ERROR_REASON_SYNC_SNAPSHOT_NOT_FOUND)}),
       SharedErrorPayload{AppErrorCode::syncSnapshotNotFound, "no such snapshot", 404, std::nullopt, std::nullopt}},
      {"the first of two ErrorInfos",
       connectError(Code::resourceExhausted, std::nullopt,
                    {infoDetail(common::v1::ERROR_REASON_COMMON_RATE_LIMITED, "", std::pair{1800000000, 500000000}),
                     infoDetail(common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED, "later")}),
       SharedErrorPayload{AppErrorCode::commonRateLimited, "", 429, "",
                          runtime::Date(std::chrono::seconds(1800000000) + std::chrono::milliseconds(500))}},
      {"an undecodable detail is passed over",
       connectError(Code::permissionDenied, "gone",
                    {{"pandrel.common.v1.ErrorInfo", "\xff\xff\xff"}, {"other.Type", "x"},
                     infoDetail(common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED, "revoked")}),
       SharedErrorPayload{AppErrorCode::authDeviceRevoked, "gone", 403, "revoked", std::nullopt}},
      {"an unknown reason", connectError(Code::internal, "x", {infoDetail(static_cast<ErrorReason>(99))}),
       SharedErrorPayload{AppErrorCode::commonUnknown, "x", 500, std::nullopt, std::nullopt}},
      {"no ErrorInfo", connectError(Code::unavailable, "down", {{"other.Type", ""}}), std::nullopt},
  };
  for (const Case& c : cases) {
    // The defaulted operator== compares all five fields, so a difference in one of them fails the
    // case.
    EXPECT_EQ(SharedErrorPayload::from(c.error), c.expected) << c.name;
  }
}

// A client's own error type, as the service clients define theirs.
struct ClientFailure {
  struct Api {
    SharedErrorPayload payload;
  };
  struct NotAuthenticated {};
  struct HTTPStatus {
    int status;
  };
  struct Network {
    std::string what;
  };
  // toClientError never builds a Network value itself. Finding one in a result therefore proves
  // that it came from the underlying error.
  std::variant<Api, NotAuthenticated, HTTPStatus, Network> value;
};

// Gives clientError one distinct alternative for each of its outcomes, so the tests can read the
// chosen branch from the variant.
ClientFailure toClientError(const rpc::ConnectError& error) {
  return clientError<ClientFailure>(
      error, [](SharedErrorPayload p) { return ClientFailure{ClientFailure::Api{std::move(p)}}; },
      ClientFailure{ClientFailure::NotAuthenticated{}},
      [](int status) { return ClientFailure{ClientFailure::HTTPStatus{status}}; });
}

TEST(ClientError, DecidesInOrder) {
  // 1. An error of the caller's own type raised inside the transport comes back as itself, even
  //    when the service's details say otherwise.
  auto own = connectError(Code::unauthenticated, "x", {infoDetail(common::v1::ERROR_REASON_AUTH_INVALID_TOKEN)});
  // The code and the detail would also fit the payload branch, so this error tells apart the order
  // of the checks and not merely their presence.
  own.underlyingError = std::make_exception_ptr(ClientFailure{ClientFailure::Network{"refresh failed"}});
  const auto first = toClientError(own);
  ASSERT_TRUE(std::holds_alternative<ClientFailure::Network>(first.value));
  EXPECT_EQ(std::get<ClientFailure::Network>(first.value).what, "refresh failed");

  // 2. A payload.
  const auto second = toClientError(
      connectError(Code::unauthenticated, "bad token", {infoDetail(common::v1::ERROR_REASON_AUTH_INVALID_TOKEN)}));
  ASSERT_TRUE(std::holds_alternative<ClientFailure::Api>(second.value));
  EXPECT_EQ(std::get<ClientFailure::Api>(second.value).payload.code, AppErrorCode::authInvalidToken);
  EXPECT_EQ(std::get<ClientFailure::Api>(second.value).payload.status, 401);

  // 3. Unauthenticated without a payload, 4. any other code as its status.
  EXPECT_TRUE(std::holds_alternative<ClientFailure::NotAuthenticated>(
      toClientError(connectError(Code::unauthenticated, std::nullopt, {})).value));
  // HTTPError is not a ClientFailure, so the first check does not match. With no details and a
  // code other than unauthenticated, the decision falls through to the status, 503 for
  // unavailable.
  auto transport = connectError(Code::unavailable, std::nullopt, {});
  transport.underlyingError =
      std::make_exception_ptr(connect::HTTPError(connect::HTTPError::Code::cannotConnectToHost, "refused"));
  const auto fourth = toClientError(transport);
  ASSERT_TRUE(std::holds_alternative<ClientFailure::HTTPStatus>(fourth.value));
  EXPECT_EQ(std::get<ClientFailure::HTTPStatus>(fourth.value).status, 503);
  EXPECT_EQ(std::get<ClientFailure::HTTPStatus>(toClientError(connectError(static_cast<Code>(17), "", {})).value).status,
            500);
}

TEST(TransportFailure, IsAnUnderlyingErrorThatIsNoDecodingError) {
  auto error = connectError(Code::unavailable, std::nullopt, {});
  EXPECT_FALSE(transportFailure(error)) << "a service answer has none";

  error.underlyingError = std::make_exception_ptr(connect::HTTPError(connect::HTTPError::Code::timedOut, "slow"));
  const auto failure = transportFailure(error);
  ASSERT_TRUE(failure);
  // Beyond being non-empty, the returned pointer must still carry the original HTTPError with its
  // code.
  EXPECT_EQ(errorAs<connect::HTTPError>(failure)->code, connect::HTTPError::Code::timedOut);

  // Both kinds of decoding error are tried, since isDecodingError tests for two unrelated types.
  error.underlyingError = std::make_exception_ptr(DecodingError("the reply could not be decoded"));
  EXPECT_FALSE(transportFailure(error));
  error.underlyingError = std::make_exception_ptr(
      coding::JSONDecodingError(coding::JSONDecodingErrorKind::dataCorrupted, "", "not JSON"));
  EXPECT_FALSE(transportFailure(error));
}

}  // namespace
}  // namespace pandrel::core
