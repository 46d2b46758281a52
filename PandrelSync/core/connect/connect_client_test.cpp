// The Connect client over a recording fake HTTP client: what each generated method sends, and how
// every kind of reply (success, gzip, trailers, error documents, transport failures, streams)
// comes back in the call's record.

#include "core/connect/connect_client.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/v1/account.pandrel.h"
#include "auth/v1/auth.pandrel.h"
#include "core/connect/connect_error.h"
#include "core/connect/envelope.h"
#include "core/connect/gzip.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "sharedcards/v1/sharedcards.pandrel.h"
#include "shortcuts/v1/shortcuts.pandrel.h"

namespace pandrel::connect {
namespace {

using rpc::Code;

// Answers each call with the same preset reply and keeps what it was asked. Only perform() is
// overridden, so streams reach it too, through the base class's openStream.
class RecordingHTTPClient final : public HTTPClient {
 public:
  HTTPResponse perform(const HTTPRequest& request, std::stop_token stop) override {
    // A copy is needed: the client overwrites its request body with zeros once perform() returns,
    // and the request object itself is a local of the call.
    requests.push_back(request);
    // Noted during the call, because whether a stop is possible depends on a stop source that may
    // be gone by the time the test checks.
    stopPossible.push_back(stop.stop_possible());
    return reply;
  }

  std::vector<HTTPRequest> requests;
  std::vector<bool> stopPossible;
  // By default a successful reply with an empty body, which decodes to a message with no fields
  // set. Stream tests must replace it, as they need another content type.
  HTTPResponse reply{200, {{"content-type", {"application/proto"}}}, "", std::nullopt};
};

// Leaves maxResponseBytes at its default, so the tests built on these options do not touch the
// size limit.
ConnectClientOptions optionsFor(std::string baseURL, std::optional<std::size_t> compressFrom = std::nullopt,
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  ConnectClientOptions options;
  options.baseURL = std::move(baseURL);
  options.compressRequestsFromBytes = compressFrom;
  options.defaultTimeout = timeout;
  return options;
}

std::string encoded(const google::protobuf::Message& m) { return m.SerializeAsString(); }

// One generated method: its path and a call of it with a request that has field 1 set.
struct MethodRow {
  std::string path;
  // Makes the call through a given protocol client, writes the serialized request to requestBytes
  // and returns the result code with the re-encoded response. This hides the message types, so
  // methods with different ones fit in one table.
  std::function<std::pair<Code, std::string>(const std::shared_ptr<rpc::ProtocolClientInterface>&,
                                              const rpc::CallOptions&, std::string& requestBytes)>
      call;
};

// Only Client is named by the caller; the other types are deduced from the method pointer.
// Interface is separate from Client because a pointer to an inherited method has the type of the
// class that declares it. The fill argument must already be a std::function: a bare lambda would
// make the deduction of Request fail.
template <class Client, class Request, class Response, class Interface>
MethodRow row(std::string path,
              rpc::ResponseMessage<Response> (Interface::*method)(const Request&, const rpc::CallOptions&) const,
              std::function<void(Request&)> fill) {
  // The method pointer and fill are captured by value, since the row outlives this call.
  return MethodRow{std::move(path), [method, fill](const std::shared_ptr<rpc::ProtocolClientInterface>& rpc,
                                                  const rpc::CallOptions& options, std::string& requestBytes) {
                     const Client client(rpc);
                     Request request;
                     fill(request);
                     // Serialized apart from the client, to give the test something independent to
                     // compare the sent body with.
                     requestBytes = encoded(request);
                     const auto record = (client.*method)(request, options);
                     // A call without a message gives an empty string, so the code has to be
                     // checked along with the bytes.
                     return std::make_pair(record.code, record.message() ? encoded(*record.message()) : std::string());
                   }};
}

std::vector<MethodRow> allMethods() {
  using namespace pandrel;
  using Auth = Pandrel_Auth_V1_AuthServiceClient;
  using Dev = Pandrel_Devices_V1_DeviceServiceClient;
  using Pair = Pandrel_Devices_V1_PairingServiceClient;
  using Acc = Pandrel_Account_V1_AccountServiceClient;
  using Stats = Pandrel_Account_V1_LibraryStatsServiceClient;
  using Card = Pandrel_Sharedcards_V1_SharedCardServiceClient;
  using Inst = Pandrel_Shortcuts_V1_InstallServiceClient;
  // Paths are written out by hand instead of being taken from the generated code, so a wrong path
  // there shows up as a mismatch. ListDevices and DeleteAccount set no field and therefore cover a
  // request that serializes to zero bytes.
  return {
      row<Auth>("/pandrel.auth.v1.AuthService/SignInWithApple", &Auth::signInWithApple,
                std::function([](Pandrel_Auth_V1_SignInWithAppleRequest& r) { r.set_identity_token("jwt"); })),
      row<Auth>("/pandrel.auth.v1.AuthService/SignInAsDeveloper", &Auth::signInAsDeveloper,
                std::function([](Pandrel_Auth_V1_SignInAsDeveloperRequest& r) { r.set_device_id("d"); })),
      row<Auth>("/pandrel.auth.v1.AuthService/RefreshSession", &Auth::refreshSession,
                std::function([](Pandrel_Auth_V1_RefreshSessionRequest& r) { r.set_rotate_refresh_token(true); })),
      row<Auth>("/pandrel.auth.v1.AuthService/SignOut", &Auth::signOut,
                std::function([](Pandrel_Auth_V1_SignOutRequest& r) { r.set_refresh_token("r"); })),
      row<Dev>("/pandrel.devices.v1.DeviceService/ListDevices", &Dev::listDevices,
               std::function([](Pandrel_Devices_V1_ListDevicesRequest&) {})),
      row<Dev>("/pandrel.devices.v1.DeviceService/GetDevice", &Dev::getDevice,
               std::function([](Pandrel_Devices_V1_GetDeviceRequest& r) { r.set_device_id("d"); })),
      row<Dev>("/pandrel.devices.v1.DeviceService/RevokeDevice", &Dev::revokeDevice,
               std::function([](Pandrel_Devices_V1_RevokeDeviceRequest& r) { r.set_device_id("d"); })),
      row<Pair>("/pandrel.devices.v1.PairingService/StartMacPairing", &Pair::startMacPairing,
                std::function([](Pandrel_Devices_V1_StartMacPairingRequest& r) { r.set_device_name(""); })),
      row<Pair>("/pandrel.devices.v1.PairingService/ClaimPairing", &Pair::claimPairing,
                std::function([](Pandrel_Devices_V1_ClaimPairingRequest& r) { r.set_short_code("ABC"); })),
      row<Pair>("/pandrel.devices.v1.PairingService/ConfirmPairing", &Pair::confirmPairing,
                std::function([](Pandrel_Devices_V1_ConfirmPairingRequest& r) { r.set_public_key("k"); })),
      row<Pair>("/pandrel.devices.v1.PairingService/GetPairingSession", &Pair::getPairingSession,
                std::function([](Pandrel_Devices_V1_GetPairingSessionRequest& r) { r.set_session_id("s"); })),
      row<Pair>("/pandrel.devices.v1.PairingService/GetPairingStatus", &Pair::getPairingStatus,
                std::function([](Pandrel_Devices_V1_GetPairingStatusRequest& r) { r.set_session_id("s"); })),
      row<Acc>("/pandrel.account.v1.AccountService/DeleteAccount", &Acc::deleteAccount,
               std::function([](Pandrel_Account_V1_DeleteAccountRequest&) {})),
      row<Acc>("/pandrel.account.v1.AccountService/SendMacLinkEmail", &Acc::sendMacLinkEmail,
               std::function([](Pandrel_Account_V1_SendMacLinkEmailRequest& r) { r.set_operation_id("op"); })),
      row<Stats>("/pandrel.account.v1.LibraryStatsService/ReportLibraryStats", &Stats::reportLibraryStats,
                 std::function([](Pandrel_Account_V1_ReportLibraryStatsRequest& r) { r.set_conversations(12); })),
      row<Card>("/pandrel.sharedcards.v1.SharedCardService/CreateSharedCard", &Card::createSharedCard,
                std::function([](Pandrel_Sharedcards_V1_CreateSharedCardRequest& r) { r.set_size_bytes(4294967295U); })),
      row<Card>("/pandrel.sharedcards.v1.SharedCardService/FinalizeSharedCard", &Card::finalizeSharedCard,
                std::function([](Pandrel_Sharedcards_V1_FinalizeSharedCardRequest& r) { r.set_id("c"); })),
      row<Card>("/pandrel.sharedcards.v1.SharedCardService/ClaimAttribution", &Card::claimAttribution,
                std::function([](Pandrel_Sharedcards_V1_ClaimAttributionRequest& r) {
                  r.set_source(sharedcards::v1::REFERRAL_SOURCE_LINK);
                })),
      row<Inst>("/pandrel.shortcuts.v1.InstallService/GetInstallLink", &Inst::getInstallLink,
                std::function([](Pandrel_Shortcuts_V1_GetInstallLinkRequest& r) { r.set_protocol(3); })),
      row<Inst>("/pandrel.shortcuts.v1.InstallService/GetInstallFile", &Inst::getInstallFile,
                std::function([](Pandrel_Shortcuts_V1_GetInstallFileRequest& r) { r.set_protocol(3); })),
  };
}

TEST(ConnectClient, EveryGeneratedMethodSendsItsPathMethodHeadersAndBody) {
  const auto methods = allMethods();
  // Guards against a row being lost from the table; adding or removing one means changing this
  // number.
  ASSERT_EQ(methods.size(), 20U);
  for (const MethodRow& m : methods) {
    SCOPED_TRACE(m.path);
    // A new fake for each method keeps requests[0] the request of the method under test.
    auto http = std::make_shared<RecordingHTTPClient>();
    // The tag bytes f8 01 are the varint 248, which is 31 * 8 + 0: field 31 with wire type 0, here
    // holding 7. Protobuf keeps unknown fields when it parses and writes them again on
    // serializing, so one body serves all response types.
    http->reply.body = std::string("\xf8\x01\x07", 3);  // unknown field 31: every response type keeps it
    // The slash at the end of the base URL is deliberate: the paths begin with one too, and the
    // URL expected below has only one between them.
    auto rpc = std::make_shared<ConnectClient>(http, optionsFor("https://api.example.test/"));
    // Must stay alive during the call: a token whose sources are all gone, with no stop requested,
    // reports that no stop is possible.
    std::stop_source stop;
    rpc::CallOptions options;
    // Neither name belongs to the protocol, so both must pass through with spelling, values and
    // order of values unchanged.
    options.headers = {{"authorization", {"Bearer token"}}, {"X-Trace", {"a", "b"}}};
    options.stopToken = stop.get_token();
    std::string requestBytes;
    const auto [code, replyBytes] = m.call(rpc, options, requestBytes);

    ASSERT_EQ(http->requests.size(), 1U);
    const HTTPRequest& sent = http->requests[0];
    EXPECT_EQ(sent.url, "https://api.example.test" + m.path);
    EXPECT_EQ(sent.method, "POST");
    // No compression threshold is set, so the body must be the plain serialized message.
    EXPECT_EQ(sent.body, requestBytes);
    EXPECT_EQ(sent.timeout, std::nullopt);
    const HTTPHeaders expectedHeaders = {
        {"authorization", {"Bearer token"}},        {"X-Trace", {"a", "b"}},
        {"content-type", {"application/proto"}},    {"connect-protocol-version", {"1"}},
        {"accept-encoding", {"gzip"}},
    };
    // Compares the whole map, so a stray header fails as well: with no timeout and no compression
    // there must be no connect-timeout-ms and no content-encoding.
    EXPECT_EQ(sent.headers, expectedHeaders);
    EXPECT_TRUE(http->stopPossible[0]) << "the caller's stop token reaches the transfer";

    EXPECT_EQ(code, Code::ok);
    // Equal bytes show that the reply went through the client's parser and out to the caller, not
    // merely that the call reported ok.
    EXPECT_EQ(replyBytes, http->reply.body);
  }
}

TEST(ConnectClient, RequestOptionsShapeTheHTTPRequest) {
  auto http = std::make_shared<RecordingHTTPClient>();
  // Bodies of 8 bytes or more are compressed, and calls without their own limit get 5000 ms. The
  // base URL has a path prefix, which must survive the joining.
  ConnectClientOptions options = optionsFor("http://127.0.0.1:1/prefix", 8, std::chrono::milliseconds(5000));
  const Pandrel_Auth_V1_AuthServiceClient client(std::make_shared<ConnectClient>(http, options));

  Pandrel_Auth_V1_SignOutRequest small;
  small.set_refresh_token("r");
  rpc::CallOptions call;
  // Two headers the client owns, spelled with capitals, to show that the match ignores case. The
  // timeout value "1" would be noticed if it got through.
  call.headers = {{"Content-Type", {"text/plain"}}, {"Connect-Timeout-Ms", {"1"}}};
  (void)client.signOut(small, call);
  Pandrel_Auth_V1_SignOutRequest large;
  // With 200 characters the serialized request is well over the threshold of 8, while the
  // one-character token above stays under it.
  large.set_refresh_token(std::string(200, 'r'));
  // The same options object is used again, so the conflicting headers are present in the second
  // call too; only the limit changes.
  call.timeout = std::chrono::milliseconds(250);
  (void)client.signOut(large, call);

  ASSERT_EQ(http->requests.size(), 2U);
  const HTTPRequest& first = http->requests[0];
  EXPECT_EQ(first.url, "http://127.0.0.1:1/prefix/pandrel.auth.v1.AuthService/SignOut");
  EXPECT_EQ(first.body, encoded(small)) << "bodies under the threshold go uncompressed";
  EXPECT_EQ(first.headers.count("content-encoding"), 0U);
  EXPECT_EQ(first.headers.count("Content-Type"), 0U) << "the protocol's own headers replace the caller's";
  EXPECT_EQ(first.headers.at("content-type"), std::vector<std::string>{"application/proto"});
  // Taken from the client's default of 5000 ms, as this call named no limit; the caller's "1" was
  // dropped.
  EXPECT_EQ(first.headers.at("connect-timeout-ms"), std::vector<std::string>{"5000"});
  // The transport is given the same limit as the service is told in the header.
  EXPECT_EQ(first.timeout, std::chrono::milliseconds(5000));

  const HTTPRequest& second = http->requests[1];
  EXPECT_EQ(second.headers.at("content-encoding"), std::vector<std::string>{"gzip"});
  // Inflating the sent body must give back the exact serialized request. A failed inflation yields
  // an empty optional, which compares unequal. The limit of 1000 leaves room for the message of
  // little more than 200 bytes.
  EXPECT_EQ(gzipDecompress(second.body, 1000), encoded(large));
  // The call's 250 ms replaces the default of 5000 ms in the header and, below, in the transport's
  // limit.
  EXPECT_EQ(second.headers.at("connect-timeout-ms"), std::vector<std::string>{"250"});
  EXPECT_EQ(second.timeout, std::chrono::milliseconds(250));
}

// How replies come back, as a table.
TEST(ConnectClient, RepliesComeBackInTheRecord) {
  Pandrel_Auth_V1_RefreshSessionResponse refreshed;
  refreshed.set_access_token("new");
  common::v1::ErrorInfo info;
  info.set_reason(common::v1::ERROR_REASON_COMMON_CONFLICT);
  // Base64 without padding: two bytes take three characters. Byte 08 is the tag of field 1 as a
  // varint and 03 its value, so this text must change if the number of the reason set above does.
  const std::string infoBase64 = "CAM";  // 08 03

  struct Case {
    const char* name;
    HTTPResponse reply;
    Code code;
    // Also stands for success: rows with a message skip the error checks in the loop.
    bool hasMessage;
    // None means that the text is not checked, not that it must be empty.
    std::optional<std::string> errorMessage;
    // Unlike the message this is always compared for failures, so none asserts that the error
    // carries no ErrorInfo.
    std::optional<common::v1::ErrorInfo> errorInfo;
  };
  // Each reply lists status, headers, body and transport error in that order; status 0 goes with
  // transfers that brought no reply. The 429 row shows that code and message are handled apart:
  // the unknown code gives way to the status, but the text "later" is kept. In the undecodable
  // row, ff ff is a varint that never ends, so parsing must fail.
  const std::vector<Case> cases = {
      {"plain success",
       {200, {{"Content-Type", {"application/proto"}}}, encoded(refreshed), {}},
       Code::ok, true, {}, {}},
      {"gzip success",
       {200, {{"content-type", {"application/proto"}}, {"content-encoding", {"gzip"}}}, gzipCompress(encoded(refreshed)), {}},
       Code::ok, true, {}, {}},
      {"empty body is the default message", {200, {}, "", {}}, Code::ok, true, {}, {}},
      {"error document",
       {409, {{"content-type", {"application/json"}}},
        std::string(R"({"code":"already_exists","message":"taken","details":[{"type":"pandrel.common.v1.ErrorInfo","value":")") +
            infoBase64 + "\"}]}",
        {}},
       Code::alreadyExists, false, "taken", info},
      {"gzip error document",
       {403, {{"content-encoding", {"gzip"}}}, gzipCompress(R"({"code":"permission_denied"})"), {}},
       Code::permissionDenied, false, std::nullopt, std::nullopt},
      {"error document without a known code falls back on the status",
       {429, {}, R"({"code":"bogus","message":"later"})", {}}, Code::unavailable, false, "later", {}},
      {"non-JSON error body", {502, {}, "<html>Bad gateway</html>", {}}, Code::unavailable, false,
       "the service answered with HTTP status 502", {}},
      {"undecodable success body", {200, {}, "\xff\xff", {}}, Code::internal, false, "the RefreshSession reply could not be decoded", {}},
      {"unexpected content type", {200, {{"content-type", {"text/html"}}}, "", {}}, Code::internal, false, {}, {}},
      {"unsupported encoding", {200, {{"content-encoding", {"br"}}}, "x", {}}, Code::internal, false, {}, {}},
      {"corrupt gzip", {200, {{"content-encoding", {"gzip"}}}, "not gzip", {}}, Code::internal, false, {}, {}},
      {"cancelled transfer", {0, {}, "", HTTPError{HTTPError::Code::cancelled, "aborted"}}, Code::canceled, false,
       "the call was cancelled", {}},
      {"transfer timed out by the transport's own limit", {0, {}, "", HTTPError{HTTPError::Code::timedOut, "slow"}},
       Code::unavailable, false, "the service could not be reached", {}},
      {"unreachable service", {0, {}, "", HTTPError{HTTPError::Code::cannotConnectToHost, "refused"}}, Code::unavailable,
       false, "the service could not be reached", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<RecordingHTTPClient>();
    http->reply = c.reply;
    const Pandrel_Auth_V1_AuthServiceClient client(std::make_shared<ConnectClient>(http, optionsFor("http://h")));
    // Called without options, and the client has no default limit, which is why the timed-out row
    // expects unavailable and not deadline_exceeded.
    const auto record = client.refreshSession(Pandrel_Auth_V1_RefreshSessionRequest());
    EXPECT_EQ(record.code, c.code);
    EXPECT_EQ(record.ok(), c.hasMessage);
    if (c.hasMessage) {
      ASSERT_TRUE(record.message());
      // The rows with a message either hold the token "new" or have an empty body, which reads as
      // the field's default.
      EXPECT_EQ(record.message()->access_token(), c.reply.body.empty() ? "" : "new");
      continue;
    }
    ASSERT_TRUE(record.error());
    EXPECT_EQ(record.error()->code, c.code);
    if (c.errorMessage) {
      EXPECT_EQ(record.error()->message, c.errorMessage);
    }
    EXPECT_EQ(errorInfo(*record.error()), c.errorInfo);
    // Beneath the error: the transport's own error for a failed transfer, a decoding error for a
    // body that arrived but could not be read, nothing for what the service said.
    const auto& underlying = record.error()->underlyingError;
    if (c.reply.error) {
      ASSERT_TRUE(core::errorAs<HTTPError>(underlying));
      // The fakes nest no further error, so the transport's HTTPError itself has to be found here
      // with its code unchanged, for cancellation and time-out as well.
      EXPECT_EQ(core::errorAs<HTTPError>(underlying)->code, c.reply.error->code);
    } else if (std::string_view(c.name) == "undecodable success body" || std::string_view(c.name) == "corrupt gzip") {
      // These rows are picked by name, so a renamed row would slip past this check unnoticed: its
      // status is 200, and the branch below does not take it.
      EXPECT_TRUE(core::errorIs<core::DecodingError>(underlying));
    } else if (c.reply.statusCode != 200) {
      // Reached for error statuses only. The two remaining failures with status 200, wrong content
      // type and unsupported encoding, are not checked for an underlying error.
      EXPECT_FALSE(underlying);
    }
  }
}

TEST(ConnectClient, ATimeOutIsDeadlineExceededOnlyUnderTheCallsOwnDeadline) {
  auto http = std::make_shared<RecordingHTTPClient>();
  // The same timed-out transfer is used for all three calls, so only the limits in force can make
  // their codes differ.
  http->reply = {0, {}, "", HTTPError{HTTPError::Code::timedOut, "slow"}};
  const Pandrel_Auth_V1_AuthServiceClient withDefault(
      std::make_shared<ConnectClient>(http, optionsFor("http://h", std::nullopt, std::chrono::seconds(5))));
  // A limit that comes from the client's default counts as the call's own deadline.
  EXPECT_EQ(withDefault.refreshSession(Pandrel_Auth_V1_RefreshSessionRequest()).code, Code::deadlineExceeded);

  const Pandrel_Auth_V1_AuthServiceClient plain(std::make_shared<ConnectClient>(http, optionsFor("http://h")));
  rpc::CallOptions call;
  call.timeout = std::chrono::seconds(2);
  const auto record = plain.refreshSession(Pandrel_Auth_V1_RefreshSessionRequest(), call);
  EXPECT_EQ(record.code, Code::deadlineExceeded);
  // A transfer that failed as a whole has no status to report, so the field stays empty instead of
  // holding 0.
  EXPECT_FALSE(record.httpStatus);
  // The client of the previous call, now without a limit: the deadline belonged to that one call,
  // so the result falls back to unavailable.
  EXPECT_EQ(plain.refreshSession(Pandrel_Auth_V1_RefreshSessionRequest()).code, Code::unavailable);
}

TEST(ConnectClient, TheReplysHTTPStatusIsKept) {
  auto http = std::make_shared<RecordingHTTPClient>();
  http->reply = {426, {}, "", std::nullopt};
  const Pandrel_Auth_V1_AuthServiceClient client(std::make_shared<ConnectClient>(http, optionsFor("http://h")));
  const auto record = client.refreshSession(Pandrel_Auth_V1_RefreshSessionRequest());
  // With an empty body there is no error document, so the code comes from the status; 426 has no
  // closer match and gives unknown. This is why the raw status is kept beside it.
  EXPECT_EQ(record.code, Code::unknown);
  EXPECT_EQ(record.httpStatus, 426);
}

TEST(ConnectClient, TrailerHeadersAreSplitOffAndNamesLowerCased) {
  auto http = std::make_shared<RecordingHTTPClient>();
  // Names are in mixed case on purpose. The content type has to be repeated because the assignment
  // replaces all of the fake's headers.
  http->reply.headers = {{"Content-Type", {"application/proto"}}, {"X-Request-Id", {"7"}}, {"Trailer-Grpc-Thing", {"t"}}};
  const Pandrel_Auth_V1_AuthServiceClient client(std::make_shared<ConnectClient>(http, optionsFor("http://h")));
  const auto record = client.signOut(Pandrel_Auth_V1_SignOutRequest());
  EXPECT_EQ(record.headers.at("x-request-id"), std::vector<std::string>{"7"});
  // A trailer must be moved, not copied: it may not appear among the headers under its prefixed
  // name.
  EXPECT_EQ(record.headers.count("trailer-grpc-thing"), 0U);
  EXPECT_EQ(record.trailers.at("grpc-thing"), std::vector<std::string>{"t"});

  // Only the status changes, so the second call sees the same headers and shows that headers and
  // trailers both end up in a failed call's metadata, the trailer without its prefix.
  http->reply.statusCode = 401;
  const auto failed = client.signOut(Pandrel_Auth_V1_SignOutRequest());
  ASSERT_TRUE(failed.error());
  EXPECT_EQ(failed.code, Code::unauthenticated);
  EXPECT_EQ(failed.error()->metadata.at("x-request-id"), std::vector<std::string>{"7"});
  EXPECT_EQ(failed.error()->metadata.at("grpc-thing"), std::vector<std::string>{"t"});
}

// Server streams through the default (buffered) openStream of a fake client.
std::vector<rpc::StreamResult<Pandrel_Devices_V1_Device>> readStream(const HTTPResponse& reply,
                                                                     HTTPRequest* sent = nullptr,
                                                                     ConnectClientOptions options = optionsFor("http://h")) {
  // Plays one reply through a typed stream and returns the results in order. The loop ends when
  // receive() has nothing more to give, so the completion is expected as the last element.
  auto http = std::make_shared<RecordingHTTPClient>();
  http->reply = reply;
  ConnectClient client(http, options);
  rpc::ServerStream<Pandrel_Devices_V1_GetDeviceRequest, Pandrel_Devices_V1_Device> stream(
      client.serverStream("/pandrel.test.v1.Streams/Watch", {}));
  Pandrel_Devices_V1_GetDeviceRequest request;
  // Forty characters make the request longer than the compression threshold of 10 that one of the
  // tests sets; with the default options it is sent plain.
  request.set_device_id(std::string(40, 'd'));
  // Has to come before the first receive(): a stream whose request was not sent completes with an
  // internal error.
  stream.send(request);
  std::vector<rpc::StreamResult<Pandrel_Devices_V1_Device>> results;
  while (auto result = stream.receive()) results.push_back(std::move(*result));
  // The caller's object is left untouched when no request was made, for instance if encoding had
  // failed.
  if (sent && !http->requests.empty()) *sent = http->requests[0];
  return results;
}

Pandrel_Devices_V1_Device device(const std::string& id) {
  Pandrel_Devices_V1_Device d;
  d.set_device_id(id);
  return d;
}

using Complete = rpc::StreamResult<Pandrel_Devices_V1_Device>::Complete;

TEST(ConnectClient, ServerStreamSendsOneEnvelopeAndReadsMessagesThenTheEnd) {
  const HTTPHeaders streamHeaders = {{"content-type", {"application/connect+proto"}},
                                     {"connect-content-encoding", {"gzip"}}};
  // Mixes a plain and a compressed message under one encoding header, since compression is decided
  // for each envelope by its flag. The end envelope carries metadata and no error, which means
  // success.
  const std::string body = encodeEnvelope(0, encoded(device("one"))) +
                           encodeEnvelope(kEnvelopeCompressed, gzipCompress(encoded(device("two")))) +
                           encodeEnvelope(kEnvelopeEndStream, R"({"metadata":{"x-total":["2"]}})");
  HTTPRequest sent;
  // A threshold of 10 makes the client compress its request envelope as well, so both directions
  // are covered.
  const auto results = readStream({200, streamHeaders, body, {}}, &sent, optionsFor("http://h", 10));

  EXPECT_EQ(sent.url, "http://h/pandrel.test.v1.Streams/Watch");
  EXPECT_EQ(sent.headers.at("content-type"), std::vector<std::string>{"application/connect+proto"});
  EXPECT_EQ(sent.headers.at("connect-protocol-version"), std::vector<std::string>{"1"});
  EXPECT_EQ(sent.headers.at("connect-content-encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(sent.headers.at("connect-accept-encoding"), std::vector<std::string>{"gzip"});
  // The sent body is read back with the envelope reader and not compared byte by byte, so the test
  // does not depend on the exact gzip output.
  EnvelopeReader reader(1000);
  reader.feed(sent.body);
  Envelope request;
  ASSERT_EQ(reader.next(request), EnvelopeReader::Status::frame);
  EXPECT_TRUE(request.compressed());
  Pandrel_Devices_V1_GetDeviceRequest decoded;
  // value() throws if the payload cannot be inflated, which also fails the test.
  ASSERT_TRUE(decoded.ParseFromString(gzipDecompress(request.payload, 1000).value()));
  EXPECT_EQ(decoded.device_id(), std::string(40, 'd'));

  // One result for the headers, two for the messages and one for the completion; the end envelope
  // does not count as a message.
  ASSERT_EQ(results.size(), 4U);
  EXPECT_TRUE(std::holds_alternative<rpc::StreamResult<Pandrel_Devices_V1_Device>::HeadersReceived>(results[0].value));
  EXPECT_EQ(std::get<Pandrel_Devices_V1_Device>(results[1].value), device("one"));
  EXPECT_EQ(std::get<Pandrel_Devices_V1_Device>(results[2].value), device("two"));
  const auto& end = std::get<Complete>(results[3].value);
  EXPECT_EQ(end.code, Code::ok);
  EXPECT_FALSE(end.error);
  // The metadata of the end envelope must come out as the stream's trailers.
  EXPECT_EQ(end.trailers.at("x-total"), std::vector<std::string>{"2"});
}

TEST(ConnectClient, ServerStreamFailuresEndTheStreamWithAnError) {
  // Names no connect-content-encoding, which the row with a compressed frame relies on.
  const HTTPHeaders streamHeaders = {{"content-type", {"application/connect+proto"}}};
  struct Case {
    const char* name;
    HTTPResponse reply;
    Code code;
    // Messages delivered before the failure; a late error must not take back what was already
    // received.
    std::size_t messagesBefore;
  };
  // The truncated row cuts an envelope after 6 bytes: the 5-byte prefix of flags and length, plus
  // one byte of payload. It differs from the row above it, whose only frame is whole and is
  // therefore delivered before the missing end is noticed. Both give internal.
  const std::vector<Case> cases = {
      {"end-of-stream error",
       {200, streamHeaders,
        encodeEnvelope(0, encoded(device("one"))) +
            encodeEnvelope(kEnvelopeEndStream, R"({"error":{"code":"resource_exhausted","message":"quota"}})"),
        {}},
       Code::resourceExhausted, 1},
      {"body ends without end-of-stream", {200, streamHeaders, encodeEnvelope(0, encoded(device("one"))), {}},
       Code::internal, 1},
      {"body ends inside a frame", {200, streamHeaders, encodeEnvelope(0, encoded(device("one"))).substr(0, 6), {}},
       Code::internal, 0},
      {"compressed frame without an encoding", {200, streamHeaders, encodeEnvelope(kEnvelopeCompressed, "x"), {}},
       Code::internal, 0},
      {"undecodable message", {200, streamHeaders, encodeEnvelope(0, "\xff\xff"), {}}, Code::internal, 0},
      {"end-of-stream that is not JSON", {200, streamHeaders, encodeEnvelope(kEnvelopeEndStream, "{"), {}},
       Code::internal, 0},
      {"HTTP error status", {503, {}, "", {}}, Code::unavailable, 0},
      {"HTTP error with document", {401, {}, R"({"code":"unauthenticated","message":"who"})", {}},
       Code::unauthenticated, 0},
      {"wrong content type", {200, {{"content-type", {"application/proto"}}}, "", {}}, Code::internal, 0},
      {"transport failure", {0, {}, "", HTTPError{HTTPError::Code::networkConnectionLost, "reset"}}, Code::unavailable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = readStream(c.reply);
    ASSERT_FALSE(results.empty());
    std::size_t messages = 0;
    // Counts messages only, so the headers result, which comes with some rows and not with others,
    // does not disturb the comparison.
    for (const auto& r : results) messages += std::holds_alternative<Pandrel_Devices_V1_Device>(r.value) ? 1 : 0;
    EXPECT_EQ(messages, c.messagesBefore);
    // The completion has to be the last result, whatever went before it.
    const auto* end = std::get_if<Complete>(&results.back().value);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->code, c.code);
    ASSERT_TRUE(end->error);
    // The code is given twice, in the completion and in its error, and the two must agree.
    EXPECT_EQ(end->error->code, c.code);
  }
}

}  // namespace
}  // namespace pandrel::connect
