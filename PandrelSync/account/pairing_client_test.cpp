// The pairing client against the stand-in service (in-process, 127.0.0.1), with refusals and odd
// replies injected there.

#include "account/pairing_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "account/pairing_service.h"
#include "core/access_token_provider.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"

namespace pandrel::account {
namespace {

// A token the caller hands to a call, in the wiped storage calls take it in.
std::optional<crypto::SecretBytes> secret(std::string_view text) { return crypto::SecretBytes::fromText(text); }

namespace devs = pandrel::devices::v1;
using connect::HTTPError;
using devserver::Fault;
using Kind = PairingClientError::Kind;
using Status = PairingStatusDTO::Status;

// The trailing slash lets pathOf() append the bare method name: pathOf("ClaimPairing") is
// "/pandrel.devices.v1.PairingService/ClaimPairing". The same path places an injected fault and
// picks requests out of the service's log, so the two agree on which call is meant.
constexpr const char* kService = "/pandrel.devices.v1.PairingService/";

std::string pathOf(const std::string& method) { return kService + method; }

// The error a call throws, as the test reads it.
struct Thrown {
  // At most one of the three is set, the one whose catch clause in thrownBy() matched. A call that
  // returned normally leaves them all empty.
  std::optional<PairingClientError> pairing;
  std::optional<HTTPError> transport;
  std::optional<core::BridgedError> other;
};

// Runs the call and sorts what it throws by type. When nothing is thrown it records a failure and
// still returns an empty Thrown, so the ASSERT_TRUE on the expected field then stops the test
// before anything empty is read.
Thrown thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const PairingClientError& error) {
    return {error, std::nullopt, std::nullopt};
  } catch (const HTTPError& error) {
    return {std::nullopt, error, std::nullopt};
  } catch (...) {
    // Errors of other types, such as those of a token provider, are reduced to their bridged form,
    // so a test can compare domain and code without knowing the C++ type.
    return {std::nullopt, std::nullopt, core::bridgeError(std::current_exception())};
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

// Gives each test its own service, data folder, URL session, Keychain contents and key pair.
// GoogleTest builds a new fixture object for each test, so faults, logged requests and the
// provider count do not carry over from one test to the next.
class PairingClientTest : public ::testing::Test {
 protected:
  // The steps build on each other: the settings store needs the temporary directory,
  // KeychainHelper::configure needs the store, and the key pair is made only once the helper
  // points at the in-memory backend.
  void SetUp() override {
    devserver::DevServerOptions options;
    options.phoneName = "Ada's iPhone";
    server_ = devserver::startDevServer(folder_.path() / "data", std::move(options));
    session_ = std::make_shared<connect::CurlHTTPClient>();
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/pandrel-pairing-client-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    keypair_ = PairingService::generateOrLoadDeviceKeypair("MAC-1");
  }
  // TransportFailuresArriveAsThemselves has already stopped the server when it gets here, so
  // stop() runs twice in that test and has to put up with it.
  void TearDown() override {
    server_->stop();
    std::filesystem::remove_all(dir_);
  }

  // Builds a new client at each call, all of them over the one session_. With no provider given,
  // an authenticated call that needs a token turns to the shared AccessTokenProvider, which reads
  // what the test stored, if anything.
  PairingClient client(std::optional<PairingClient::TokenProvider> provider = std::nullopt) const {
    return PairingClient(server_->baseURL(), session_, std::move(provider));
  }
  // A token provider that counts its calls and hands out "provided-1", "provided-2", ...
  PairingClient::TokenProvider countingProvider() {
    // The count lives in the fixture and not in the provider, so numbering runs on across the
    // clients of one test: if a first client took "provided-1", the next one starts at
    // "provided-2". The function captures `this` and must not outlive the fixture.
    return [this](std::stop_token) { return crypto::SecretBytes::fromText("provided-" + std::to_string(++providerCalls_)); };
  }

  MacStartPairingDTO start() const { return client().startMacPairing("MAC-1", "Workshop Mac", keypair_.publicKeyBase64); }

  // Sets the path itself, so whatever path the passed fault carried is replaced.
  void inject(const std::string& method, Fault fault) {
    fault.path = pathOf(method);
    server_->faults().add(std::move(fault));
  }
  // Makes the service answer with a Connect error, which can carry a reason for SharedErrorPayload
  // to read. With `times` left empty no count is set, so a test that injects several in a row
  // clears the faults in between.
  void injectError(const std::string& method, rpc::Code code, int reason, std::optional<int> times = std::nullopt) {
    Fault fault;
    fault.kind = Fault::Kind::connectError;
    fault.code = code;
    fault.message = "refused by the test";
    fault.reason = reason;
    fault.remaining = times;
    inject(method, std::move(fault));
  }
  // Makes the service answer with a bare HTTP status, by default for one request. That default
  // lets a test queue one fault for a first request and another for its retry.
  void injectStatus(const std::string& method, int status, std::string body = {}, std::optional<int> times = 1) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = status;
    fault.statusGiven = true;
    fault.body = std::move(body);
    // A 200 is labelled as the binary protobuf reply the client decodes. Other statuses go out as
    // plain text and so bring no error detail, which is why a plain 500 ends as badResponse and
    // not as api.
    fault.contentType = status == 200 ? "application/proto" : "text/plain";
    fault.remaining = times;
    inject(method, std::move(fault));
  }

  // The requests the service saw for a method, oldest first.
  std::vector<devserver::LoggedRequest> requests(const std::string& method) const {
    // Entries are copied out, so the result stays usable after the test clears the service's log.
    std::vector<devserver::LoggedRequest> out;
    for (auto& entry : server_->requests().entries()) {
      if (entry.path == pathOf(method)) out.push_back(entry);
    }
    return out;
  }
  template <class Message>
  Message lastRequestBody(const std::string& method) const {
    // Decodes the newest request of the method from the body bytes the log kept. EXPECT is used
    // because ASSERT cannot return from a function with a result; with nothing logged the test is
    // marked failed and an empty message comes back.
    const auto seen = requests(method);
    Message message;
    EXPECT_FALSE(seen.empty());
    if (!seen.empty()) {
      EXPECT_TRUE(message.ParseFromString(seen.back().bodyStart));
    }
    return message;
  }
  std::vector<std::string> authorizations(const std::string& method) const {
    // Holds one element per request, "" where no Authorization header was sent, so comparing the
    // whole list checks the number and order of requests as well as their tokens.
    std::vector<std::string> out;
    for (const auto& entry : requests(method)) {
      const auto it = entry.headers.find("authorization");
      out.push_back(it == entry.headers.end() || it->second.empty() ? "" : it->second.front());
    }
    return out;
  }

  // Declared before server_ and therefore destroyed after it: the service's data folder outlives
  // the service that uses it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_;
  std::filesystem::path dir_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  PairingService::DeviceKeypair keypair_;
  std::atomic<int> providerCalls_{0};
};

// Follows one session through its whole life: started, pending, claimed, described, confirmed,
// spent. The order is part of the test, because each step relies on the state the step before left
// in the service.
TEST_F(PairingClientTest, PairsEndToEndWithAPhoneClaimingWithItsOwnToken) {
  const PairingClient mac = client();
  const MacStartPairingDTO started = mac.startMacPairing("MAC-1", "Workshop Mac", keypair_.publicKeyBase64);
  EXPECT_FALSE(started.sessionId.empty());
  EXPECT_EQ(started.shortCode.size(), 8u);
  EXPECT_FALSE(started.confirmationToken.empty());
  const auto startRequest = lastRequestBody<devs::StartMacPairingRequest>("StartMacPairing");
  EXPECT_EQ(startRequest.device_id(), "MAC-1");
  // Presence is checked apart from the value: an optional protobuf field that was never set reads
  // as "", so the accessor alone cannot tell a missing name from an empty one.
  EXPECT_TRUE(startRequest.has_device_name());
  EXPECT_EQ(startRequest.device_name(), "Workshop Mac");
  EXPECT_EQ(startRequest.public_key(), keypair_.publicKeyBase64);
  // One request, without a token: startMacPairing goes through plainService(), since the Mac has
  // no account yet.
  EXPECT_EQ(authorizations("StartMacPairing"), std::vector<std::string>{""});

  EXPECT_EQ(mac.status(started.sessionId, false, std::nullopt), (PairingStatusDTO{Status::pending, std::nullopt}));
  EXPECT_EQ(lastRequestBody<devs::GetPairingStatusRequest>("GetPairingStatus").session_id(), started.sessionId);

  // The phone scans the link and claims the session with its own token.
  const auto link = PairingService::parsePairingURL(*core::URL::parse(PairingService::buildPairingURL(
      "https://link.pandrel.example", started.shortCode, started.confirmationToken, "secret")));
  ASSERT_TRUE(link.has_value());
  const devserver::IssuedSession phone = server_->phoneSession();
  const ClaimPairingDTO claim = client().claimPairing(link->shortCode, *link->confirmationToken, phone.deviceID,
                                                      "Ada's iPhone", server_->phone().publicKey, secret(phone.accessToken));
  EXPECT_EQ(claim.sessionId, started.sessionId);
  EXPECT_EQ(claim.macDeviceId, "MAC-1");
  EXPECT_EQ(claim.macDeviceName, "Workshop Mac");
  ASSERT_TRUE(claim.claimedAt.has_value());
  // The minute allows for the time between the service's stamp and this check, and is still narrow
  // enough to show a wrong unit or epoch in dateOf().
  EXPECT_LT(std::chrono::abs(*claim.claimedAt - std::chrono::system_clock::now()), std::chrono::minutes(1));
  const auto claimRequest = lastRequestBody<devs::ClaimPairingRequest>("ClaimPairing");
  EXPECT_EQ(claimRequest.short_code(), started.shortCode);
  EXPECT_EQ(claimRequest.confirmation_token(), started.confirmationToken);
  EXPECT_EQ(claimRequest.device_id(), phone.deviceID);
  EXPECT_EQ(claimRequest.device_name(), "Ada's iPhone");
  EXPECT_EQ(claimRequest.public_key(), server_->phone().publicKey);
  // A single entry shows that the token passed in went out first and was accepted, so neither a
  // provider nor the retry came into play.
  EXPECT_EQ(authorizations("ClaimPairing"), std::vector<std::string>{"Bearer " + phone.accessToken});

  // claimedBy is the id of the phone's device, not of its user; the user id first reaches the Mac
  // in the reply to the confirmation.
  EXPECT_EQ(mac.status(started.sessionId, false, std::nullopt), (PairingStatusDTO{Status::claimed, phone.deviceID}));
  EXPECT_EQ(mac.sessionMetadata(started.sessionId, started.confirmationToken),
            (PairingSessionMetadataDTO{"Ada's iPhone", std::string(devserver::kPhoneEmail)}));
  const auto metadataRequest = lastRequestBody<devs::GetPairingSessionRequest>("GetPairingSession");
  EXPECT_EQ(metadataRequest.session_id(), started.sessionId);
  EXPECT_EQ(metadataRequest.confirmation_token(), started.confirmationToken);

  const PairingConfirmDTO confirmed =
      mac.confirmPairing(started.sessionId, "MAC-1", keypair_.publicKeyBase64, started.confirmationToken);
  EXPECT_EQ(confirmed.userId, phone.userID);
  EXPECT_EQ(confirmed.iosDeviceId, phone.deviceID);
  EXPECT_FALSE(confirmed.accessToken.empty());
  EXPECT_FALSE(confirmed.refreshToken.empty());
  const auto confirmRequest = lastRequestBody<devs::ConfirmPairingRequest>("ConfirmPairing");
  EXPECT_EQ(confirmRequest.session_id(), started.sessionId);
  EXPECT_EQ(confirmRequest.device_id(), "MAC-1");
  EXPECT_EQ(confirmRequest.confirmation_token(), started.confirmationToken);
  EXPECT_EQ(confirmRequest.public_key(), keypair_.publicKeyBase64);

  // The account now lists this Mac with the key made here, and the new tokens work.
  connect::ConnectClientOptions options;
  // Uses a bare Connect client with the header set by hand, so a good answer proves the confirmed
  // access token itself and owes nothing to PairingClient's token handling.
  options.baseURL = server_->baseURL();
  const devs::DeviceServiceClient devices(std::make_shared<connect::ConnectClient>(session_, options));
  rpc::CallOptions call;
  call.headers["Authorization"] = {"Bearer " + confirmed.accessToken};
  const auto listed = devices.listDevices(devs::ListDevicesRequest(), call);
  ASSERT_TRUE(listed.ok());
  // Entries for other devices are skipped, so without this flag a list lacking MAC-1 would pass
  // with none of the checks in the loop having run.
  bool found = false;
  for (const auto& device : listed.message()->devices()) {
    if (device.device_id() != "MAC-1") continue;
    found = true;
    EXPECT_EQ(device.public_key(), keypair_.publicKeyBase64);
    EXPECT_EQ(device.device_name(), "Workshop Mac");
  }
  EXPECT_TRUE(found);

  // The session is spent: confirming again asks for a new code.
  const auto again = thrownBy([&] {
    mac.confirmPairing(started.sessionId, "MAC-1", keypair_.publicKeyBase64, started.confirmationToken);
  });
  ASSERT_TRUE(again.pairing);
  EXPECT_EQ(again.pairing->kind, Kind::confirmationExpired);
}

// Nothing is injected here: the refusals come from the service's own rules. The session stays
// unclaimed throughout, and the clock is moved last because that ends the session for whatever
// follows.
TEST_F(PairingClientTest, TheServicesOwnRefusals) {
  const MacStartPairingDTO started = start();
  const PairingClient mac = client();

  // A wrong confirmation token on the metadata: an auth refusal on a call that needs no account.
  auto wrongToken = thrownBy([&] { mac.sessionMetadata(started.sessionId, "wrong"); });
  ASSERT_TRUE(wrongToken.pairing);
  EXPECT_EQ(wrongToken.pairing->kind, Kind::badResponse);

  // Confirming before any phone claimed: the service says COMMON/CONFLICT, so a new code is needed.
  auto unclaimed = thrownBy([&] {
    mac.confirmPairing(started.sessionId, "MAC-1", keypair_.publicKeyBase64, started.confirmationToken);
  });
  ASSERT_TRUE(unclaimed.pairing);
  EXPECT_EQ(unclaimed.pairing->kind, Kind::confirmationExpired);

  // Another device confirming: COMMON/FORBIDDEN, the same.
  auto otherDevice = thrownBy([&] {
    mac.confirmPairing(started.sessionId, "MAC-2", keypair_.publicKeyBase64, started.confirmationToken);
  });
  ASSERT_TRUE(otherDevice.pairing);
  EXPECT_EQ(otherDevice.pairing->kind, Kind::confirmationExpired);

  // An unknown code for the phone: api with PAIRING/INVALID_CODE.
  const auto phone = server_->phoneSession();
  // "NOPE0000" has eight characters like a real short code, so it is refused for being unknown and
  // not for its length. The phone's token is valid, which keeps the auth mapping out of the way.
  auto unknownCode = thrownBy([&] {
    client().claimPairing("NOPE0000", started.confirmationToken, phone.deviceID, "p", server_->phone().publicKey,
                          secret(phone.accessToken));
  });
  ASSERT_TRUE(unknownCode.pairing);
  // The kind is asserted, not just expected, because payload is present exactly for api; going on
  // with another kind would dereference an empty optional.
  ASSERT_EQ(unknownCode.pairing->kind, Kind::api);
  EXPECT_EQ(unknownCode.pairing->payload->code, core::AppErrorCode::pairingInvalidCode);
  // The payload's status is the HTTP number belonging to the Connect code, as RefusalsMapPerCall
  // checks for its api rows; notFound gives 404.
  EXPECT_EQ(unknownCode.pairing->payload->status, 404);

  // Once the session's time is up it reads as expired, and a late claim is refused as such.
  server_->clock().advance(std::chrono::hours(1));
  // Expired and unknown sessions are ordinary replies to the status poll, so status() returns them
  // as values, whereas the late claim below has its refusal thrown as api.
  EXPECT_EQ(mac.status(started.sessionId, false, std::nullopt).status, Status::expired);
  EXPECT_EQ(mac.status("no-such-session", false, std::nullopt).status, Status::notFound);
  const auto laterPhone = server_->phoneSession();  // the earlier token has run out by now
  auto late = thrownBy([&] {
    client().claimPairing(started.shortCode, started.confirmationToken, laterPhone.deviceID, "p",
                          server_->phone().publicKey, secret(laterPhone.accessToken));
  });
  ASSERT_TRUE(late.pairing);
  ASSERT_EQ(late.pairing->kind, Kind::api);
  EXPECT_EQ(late.pairing->payload->code, core::AppErrorCode::pairingSessionExpired);
}

TEST_F(PairingClientTest, StatusRepliesThatCannotBeUsed) {
  // Takes a plain int so that numbers outside the enum can be sent. Protobuf keeps such numbers
  // when decoding, so 99 and -1 reach the default branch of the switch in status(). claimed_by is
  // set only when given, which keeps "absent" and "present but empty" apart.
  const auto reply = [](int status, std::optional<std::string> claimedBy) {
    devs::GetPairingStatusResponse message;
    message.set_status(static_cast<devs::PairingStatus>(status));
    if (claimedBy) message.set_claimed_by(*claimedBy);
    return message.SerializeAsString();
  };
  const struct {
    int status;
    std::optional<std::string> claimedBy;
    std::optional<PairingStatusDTO> expected;  // none: cannotParse
  } cases[] = {
      {devs::PAIRING_STATUS_UNSPECIFIED, std::nullopt, std::nullopt},
      {99, std::nullopt, std::nullopt},
      {-1, "x", std::nullopt},
      {devs::PAIRING_STATUS_CLAIMED, std::nullopt, PairingStatusDTO{Status::claimed, std::nullopt}},
      {devs::PAIRING_STATUS_CLAIMED, "", PairingStatusDTO{Status::claimed, ""}},
      {devs::PAIRING_STATUS_PENDING, std::nullopt, PairingStatusDTO{Status::pending, std::nullopt}},
      {devs::PAIRING_STATUS_NOT_FOUND, std::nullopt, PairingStatusDTO{Status::notFound, std::nullopt}},
      {devs::PAIRING_STATUS_EXPIRED, std::nullopt, PairingStatusDTO{Status::expired, std::nullopt}},
  };
  // Each pass injects a fault for one request and makes one call, so the fault is used up before
  // the next case and no reply can slip into the wrong row.
  for (const auto& c : cases) {
    injectStatus("GetPairingStatus", 200, reply(c.status, c.claimedBy));
    if (c.expected) {
      EXPECT_EQ(client().status("s", false, std::nullopt), *c.expected) << c.status;
    } else {
      const auto thrown = thrownBy([&] { client().status("s", false, std::nullopt); });
      ASSERT_TRUE(thrown.pairing) << c.status;
      EXPECT_EQ(thrown.pairing->kind, Kind::cannotParse) << c.status;
    }
  }

  // A reply that is not the message at all.
  injectStatus("GetPairingStatus", 200, "\xff\xff\xff");
  // Every byte 0xff says that another byte of the number follows, so the first field tag never
  // ends and decoding fails. That failure surfaces as a Connect error without a detail, hence
  // badResponse; cannotParse is for messages that decode but lack something.
  const auto garbage = thrownBy([&] { client().status("s", false, std::nullopt); });
  ASSERT_TRUE(garbage.pairing);
  EXPECT_EQ(garbage.pairing->kind, Kind::badResponse);
}

TEST_F(PairingClientTest, ConfirmationAndOtherRepliesLackingWhatTheCallNeeds) {
  // The device id is filled in to show that one useful field does not save the reply: without a
  // session there are no tokens to return, and confirmPairing() stops at has_session().
  devs::ConfirmPairingResponse noSession;
  noSession.set_ios_device_id("PHONE");
  injectStatus("ConfirmPairing", 200, noSession.SerializeAsString());
  const auto thrown = thrownBy([&] { client().confirmPairing("s", "MAC-1", keypair_.publicKeyBase64, "t"); });
  ASSERT_TRUE(thrown.pairing);
  EXPECT_EQ(thrown.pairing->kind, Kind::cannotParse);

  // Fields come as they are: no emptiness checks, absent optionals stay absent.
  devs::ConfirmPairingResponse emptySession;
  // Merely asking for the mutable session marks it present, though its fields are empty.
  // has_session() is then true and the call returns three empty strings instead of throwing.
  emptySession.mutable_session();
  injectStatus("ConfirmPairing", 200, emptySession.SerializeAsString());
  EXPECT_EQ(client().confirmPairing("s", "MAC-1", keypair_.publicKeyBase64, "t"),
            (PairingConfirmDTO{"", "", "", std::nullopt}));

  // Zero bytes are a valid encoding of a message with nothing set, so this decodes and the strings
  // come back empty.
  injectStatus("StartMacPairing", 200, "");
  EXPECT_EQ(start(), (MacStartPairingDTO{"", "", ""}));
  injectStatus("GetPairingSession", 200, "");
  EXPECT_EQ(client().sessionMetadata("s", "t"), (PairingSessionMetadataDTO{}));
  devs::ClaimPairingResponse bare;
  // Leaves out mac_device_name and claimed_at. They have to come back as nullopt, not as "" and
  // the 1970 epoch, which is what reading the unset fields without the has_ checks would give.
  bare.set_session_id("S");
  bare.set_mac_device_id("M");
  injectStatus("ClaimPairing", 200, bare.SerializeAsString());
  EXPECT_EQ(client().claimPairing("c", "t", "d", "n", "k", secret("token")),
            (ClaimPairingDTO{"S", "M", std::nullopt, std::nullopt}));
}

// Each call's mapping of a refusal: the call, the Connect code, the detail's reason (0: no
// detail), and what comes out.
TEST_F(PairingClientTest, RefusalsMapPerCall) {
  using rpc::Code;
  namespace common = pandrel::common::v1;
  // status and authStatus reach the same service method by different routes, the plain transport
  // and the authorised one with its retry, so they are separate cases here.
  enum class Call { start, claim, status, authStatus, metadata, confirm };
  // The counting provider is there for the retry: a permissionDenied reply has HTTP status 403, so
  // claim and authStatus ask it for a second token. The second refusal of authStatus is judged by
  // its own status check, that of claim by throwFailure().
  const auto run = [&](Call call) {
    const PairingClient c = client(countingProvider());
    switch (call) {
      case Call::start: c.startMacPairing("MAC-1", "n", keypair_.publicKeyBase64); break;
      case Call::claim: c.claimPairing("c", "t", "d", "n", "k", secret("phone-token")); break;
      case Call::status: c.status("s", false, std::nullopt); break;
      case Call::authStatus: c.status("s", true, secret("token")); break;
      case Call::metadata: c.sessionMetadata("s", "t"); break;
      case Call::confirm: c.confirmPairing("s", "MAC-1", keypair_.publicKeyBase64, "t"); break;
    }
  };
  const std::map<Call, std::string> methods = {
      {Call::start, "StartMacPairing"},   {Call::claim, "ClaimPairing"},        {Call::status, "GetPairingStatus"},
      {Call::authStatus, "GetPairingStatus"}, {Call::metadata, "GetPairingSession"}, {Call::confirm, "ConfirmPairing"},
  };
  // One row per refusal. apiCode is filled in exactly for the api rows; in the others its absence
  // also demands that the error carry no payload. Reason 999 shows the difference between an
  // unrecognised detail and none: it is still a payload, so the result is api with commonUnknown,
  // while reason 0 under the code unavailable gives badResponse.
  const struct {
    Call call;
    Code code;
    int reason;
    Kind kind;
    std::optional<core::AppErrorCode> apiCode = std::nullopt;
  } cases[] = {
      // The confirmation's own rule comes first, whatever the code.
      {Call::confirm, Code::permissionDenied, common::ERROR_REASON_COMMON_FORBIDDEN, Kind::confirmationExpired},
      {Call::confirm, Code::failedPrecondition, common::ERROR_REASON_COMMON_CONFLICT, Kind::confirmationExpired},
      {Call::confirm, Code::unauthenticated, common::ERROR_REASON_COMMON_CONFLICT, Kind::confirmationExpired},
      {Call::confirm, Code::internal, common::ERROR_REASON_COMMON_FORBIDDEN, Kind::confirmationExpired},
      // Elsewhere COMMON/CONFLICT is the service's detail.
      {Call::start, Code::alreadyExists, common::ERROR_REASON_COMMON_CONFLICT, Kind::api, core::AppErrorCode::commonConflict},
      {Call::start, Code::permissionDenied, common::ERROR_REASON_COMMON_CONFLICT, Kind::badResponse},
      {Call::status, Code::failedPrecondition, common::ERROR_REASON_COMMON_FORBIDDEN, Kind::api, core::AppErrorCode::commonForbidden},
      // Permission denied without a detail: the call's auth error.
      {Call::start, Code::permissionDenied, 0, Kind::badResponse},
      {Call::metadata, Code::permissionDenied, 0, Kind::badResponse},
      {Call::confirm, Code::permissionDenied, 0, Kind::badResponse},
      {Call::claim, Code::permissionDenied, 0, Kind::notAuthenticated},
      {Call::status, Code::permissionDenied, 0, Kind::notAuthenticated},
      {Call::authStatus, Code::permissionDenied, 0, Kind::notAuthenticated},
      {Call::start, Code::unauthenticated, 0, Kind::badResponse},
      {Call::status, Code::unauthenticated, 0, Kind::notAuthenticated},
      // Auth reasons under any code: the call's auth error.
      {Call::start, Code::failedPrecondition, common::ERROR_REASON_AUTH_INVALID_TOKEN, Kind::badResponse},
      {Call::confirm, Code::notFound, common::ERROR_REASON_AUTH_DEVICE_REVOKED, Kind::badResponse},
      {Call::status, Code::failedPrecondition, common::ERROR_REASON_AUTH_DEVICE_NOT_FOUND, Kind::notAuthenticated},
      {Call::claim, Code::notFound, common::ERROR_REASON_AUTH_UNAUTHORIZED, Kind::notAuthenticated},
      // Pairing reasons are the service's detail.
      {Call::start, Code::failedPrecondition, common::ERROR_REASON_PAIRING_SESSION_EXPIRED, Kind::api, core::AppErrorCode::pairingSessionExpired},
      {Call::metadata, Code::failedPrecondition, common::ERROR_REASON_PAIRING_SESSION_EXPIRED, Kind::api, core::AppErrorCode::pairingSessionExpired},
      {Call::confirm, Code::failedPrecondition, common::ERROR_REASON_PAIRING_SESSION_EXPIRED, Kind::api, core::AppErrorCode::pairingSessionExpired},
      {Call::claim, Code::notFound, common::ERROR_REASON_PAIRING_INVALID_CODE, Kind::api, core::AppErrorCode::pairingInvalidCode},
      {Call::metadata, Code::invalidArgument, 999, Kind::api, core::AppErrorCode::commonUnknown},
      // No detail and no auth code: a reply of no use.
      {Call::start, Code::unavailable, 0, Kind::badResponse},
      {Call::claim, Code::internal, 0, Kind::badResponse},
      {Call::confirm, Code::failedPrecondition, 0, Kind::badResponse},
  };
  for (const auto& c : cases) {
    // The injected errors have no count, so the previous row's fault must go before the next one
    // is set; several rows in a row use the same method.
    server_->faults().clear();
    injectError(methods.at(c.call), c.code, c.reason);
    const auto thrown = thrownBy([&] { run(c.call); });
    const std::string label = methods.at(c.call) + " " + std::string(rpc::codeName(c.code)) + " " + std::to_string(c.reason);
    ASSERT_TRUE(thrown.pairing) << label;
    EXPECT_EQ(thrown.pairing->kind, c.kind) << label;
    if (c.apiCode) {
      ASSERT_TRUE(thrown.pairing->payload) << label;
      EXPECT_EQ(thrown.pairing->payload->code, *c.apiCode) << label;
      // The status follows from the Connect code alone, whatever reason the detail names.
      EXPECT_EQ(thrown.pairing->payload->status, core::httpStatus(c.code)) << label;
      EXPECT_EQ(thrown.pairing->payload->message, "refused by the test") << label;
    } else {
      EXPECT_FALSE(thrown.pairing->payload) << label;
    }
  }
}

TEST_F(PairingClientTest, AuthenticatedStatusTakesTokensAndRetriesOnce) {
  const MacStartPairingDTO started = start();
  const std::string method = "GetPairingStatus";

  // An empty token asks the provider; no refusal, no retry.
  EXPECT_EQ(client(countingProvider()).status(started.sessionId, true, secret("")).status, Status::pending);
  // One call, not two: authorizedService() fetches the first token before the request is built,
  // and SingleUseToken then hands that same token to the request.
  EXPECT_EQ(providerCalls_, 1);
  EXPECT_EQ(authorizations(method), std::vector<std::string>{"Bearer provided-1"});

  // A given token goes first; a 401 marks it spent and the provider's goes once more.
  server_->requests().clear();
  // The fault covers one request, so the retry gets through to the service itself.
  injectStatus(method, 401, "", 1);
  // The given token spares the provider until the retry. Its token is "provided-2" because the
  // count goes on from the call above.
  EXPECT_EQ(client(countingProvider()).status(started.sessionId, true, secret("given")).status, Status::pending);
  EXPECT_EQ(authorizations(method), (std::vector<std::string>{"Bearer given", "Bearer provided-2"}));

  // Refused twice: notAuthenticated, after exactly two requests.
  const struct {
    // The answer to the first request, then the answer to its retry. The first is 401 or 403
    // throughout, since other statuses cause no retry; the second alone decides the kind. {403,
    // 404} gives badResponse, {403, 401} notAuthenticated.
    std::vector<int> statuses;
    Kind kind;
  } cases[] = {
      {{401, 401}, Kind::notAuthenticated},
      {{403, 401}, Kind::notAuthenticated},
      {{401, 403}, Kind::notAuthenticated},
      {{401, 500}, Kind::badResponse},
      {{403, 404}, Kind::badResponse},
      {{401, 503}, Kind::badResponse},
  };
  for (const auto& c : cases) {
    server_->faults().clear();
    server_->requests().clear();
    // Two faults of one use each, taken in the order they were added: the first answers the
    // original request, the second its retry.
    for (int status : c.statuses) injectStatus(method, status, "", 1);
    const auto thrown = thrownBy([&] { client(countingProvider()).status(started.sessionId, true, secret("given")); });
    ASSERT_TRUE(thrown.pairing) << c.statuses[0] << " " << c.statuses[1];
    EXPECT_EQ(thrown.pairing->kind, c.kind) << c.statuses[0] << " " << c.statuses[1];
    EXPECT_EQ(requests(method).size(), 2u);
  }

  // The refused first token is marked so; without a provider of its own the client asks the
  // shared access-token provider, which has nothing stored here.
  server_->faults().clear();
  server_->requests().clear();
  injectStatus(method, 401, "", 1);
  // The count belongs to the whole process and earlier cases have already marked tokens, so the
  // test compares the difference and uses a token text that appears nowhere else in it.
  const std::size_t refusedBefore = core::AccessTokenProvider::refusedTokenCount();
  const auto noProvider = thrownBy([&] { client().status(started.sessionId, true, secret("refused-once")); });
  EXPECT_EQ(core::AccessTokenProvider::refusedTokenCount(), refusedBefore + 1);
  ASSERT_TRUE(noProvider.other);
  EXPECT_EQ(noProvider.other->domain, "pandrel.core.AccessTokenProviderError");
  EXPECT_EQ(noProvider.other->code, 1);  // notAuthenticated
  // The retry was due but had no token to carry, so it was never sent: the log holds the refused
  // request alone.
  EXPECT_EQ(requests(method).size(), 1u);

  // A provider that fails ends the call with its error, before any request.
  server_->requests().clear();
  // With no token passed in, the provider is asked while authorizedService() is still setting up.
  // Its exception therefore leaves status() directly, with its own domain and code, and is not
  // turned into a PairingClientError.
  const PairingClient failing(server_->baseURL(), session_, [](std::stop_token) -> crypto::SecretBytes {
    throw core::DomainError("AccessTokenProvider", -1, "Keychain locked; retry after unlock");
  });
  const auto locked = thrownBy([&] { failing.status(started.sessionId, true, std::nullopt); });
  ASSERT_TRUE(locked.other);
  EXPECT_EQ(locked.other->domain, "AccessTokenProvider");
  EXPECT_EQ(locked.other->code, -1);
  EXPECT_TRUE(requests(method).empty());
}

TEST_F(PairingClientTest, ClaimWithTheSignedInAccountsStoredToken) {
  const MacStartPairingDTO started = start();
  const auto phone = server_->phoneSession();
  // Puts the token where requireAccessToken() looks. The claim below passes neither a token nor a
  // provider, so this is the last source left.
  KeychainHelper::saveAccessToken(phone.accessToken);
  const ClaimPairingDTO claimed = client().claimPairing(started.shortCode, started.confirmationToken, phone.deviceID,
                                                        "Ada's iPhone", server_->phone().publicKey, std::nullopt);
  EXPECT_EQ(claimed.sessionId, started.sessionId);
  EXPECT_EQ(authorizations("ClaimPairing"), std::vector<std::string>{"Bearer " + phone.accessToken});
  // An empty token counts as none given, so this call takes the stored token just as the claim did
  // with nullopt.
  EXPECT_EQ(client().status(started.sessionId, true, secret("")).status, Status::claimed);
  EXPECT_EQ(authorizations("GetPairingStatus"), std::vector<std::string>{"Bearer " + phone.accessToken});
}

TEST_F(PairingClientTest, ClaimTakesWhateverItsRetryGets) {
  const MacStartPairingDTO started = start();
  const auto phone = server_->phoneSession();

  // A stale token: the service refuses it, the provider's fresh one succeeds.
  const ClaimPairingDTO claimed =
      client([&](std::stop_token) { return crypto::SecretBytes::fromText(phone.accessToken); })
          .claimPairing(started.shortCode, started.confirmationToken, phone.deviceID, "Ada's iPhone",
                        server_->phone().publicKey, secret("stale-token"));
  EXPECT_EQ(claimed.sessionId, started.sessionId);
  EXPECT_EQ(authorizations("ClaimPairing"),
            (std::vector<std::string>{"Bearer stale-token", "Bearer " + phone.accessToken}));

  // Refused again: no check of its own, the refusal's mapping decides.
  server_->requests().clear();
  const auto twice = thrownBy([&] {
    client(countingProvider())
        .claimPairing(started.shortCode, started.confirmationToken, phone.deviceID, "n", "k", secret("stale-token"));
  });
  ASSERT_TRUE(twice.pairing);
  // The claim's status check accepts whatever the retry returns, so the second refusal travels on
  // to replyOf(), where the call's auth error, notAuthenticated, is chosen.
  EXPECT_EQ(twice.pairing->kind, Kind::notAuthenticated);
  EXPECT_EQ(authorizations("ClaimPairing"), (std::vector<std::string>{"Bearer stale-token", "Bearer provided-1"}));

  // A retry answered 500 is the service's failure, not a check's.
  injectStatus("ClaimPairing", 403, "", 1);
  injectStatus("ClaimPairing", 500, "", 1);
  const auto failed = thrownBy([&] { client(countingProvider()).claimPairing("c", "t", "d", "n", "k", secret("tok")); });
  ASSERT_TRUE(failed.pairing);
  EXPECT_EQ(failed.pairing->kind, Kind::badResponse);
}

TEST_F(PairingClientTest, TransportFailuresArriveAsThemselves) {
  // A dropped connection.
  Fault drop;
  // The connection ends without a reply, so there is no status to map: throwFailure() finds the
  // transport's own error inside the Connect error and rethrows it.
  drop.kind = Fault::Kind::drop;
  drop.remaining = 1;
  inject("StartMacPairing", drop);
  const auto dropped = thrownBy([&] { start(); });
  ASSERT_TRUE(dropped.transport);
  EXPECT_EQ(dropped.transport->code, HTTPError::Code::networkConnectionLost);

  // A cancelled call.
  std::stop_source stop;
  // Requested before the call starts, so the outcome does not hang on timing.
  stop.request_stop();
  const auto cancelled = thrownBy([&] { client().status("s", false, std::nullopt, stop.get_token()); });
  ASSERT_TRUE(cancelled.transport);
  EXPECT_EQ(cancelled.transport->code, HTTPError::Code::cancelled);

  // Nothing listening any more: the connection is refused, on every call, authenticated or not.
  const std::string baseURL = server_->baseURL();
  server_->stop();
  // The provider matters although nothing is listening: without it the authenticated status call,
  // which passes no token, would fail for want of one and never try to connect.
  const PairingClient gone(baseURL, session_, countingProvider());
  const std::vector<std::function<void()>> calls = {
      [&] { gone.startMacPairing("MAC-1", "n", keypair_.publicKeyBase64); },
      [&] { gone.claimPairing("c", "t", "d", "n", "k", secret("tok")); },
      [&] { gone.status("s", false, std::nullopt); },
      [&] { gone.status("s", true, std::nullopt); },
      [&] { gone.sessionMetadata("s", "t"); },
      [&] { gone.confirmPairing("s", "MAC-1", "k", "t"); },
  };
  for (const auto& call : calls) {
    // The same transport error is expected from the plain and the authorised route, which shows
    // that neither wraps it in a PairingClientError.
    const auto refused = thrownBy(call);
    ASSERT_TRUE(refused.transport);
    EXPECT_EQ(refused.transport->code, HTTPError::Code::cannotConnectToHost);
  }
}

TEST(PairingClientTransports, OnePlainTransportPerSession) {
  const auto first = std::make_shared<connect::CurlHTTPClient>();
  const auto second = std::make_shared<connect::CurlHTTPClient>();
  // Compares the transports by identity. Both sessions are built alike, yet they must not share
  // one: the cache goes by the session object, not by its settings.
  const auto a = PairingClient::unauthenticatedTransport(first);
  EXPECT_EQ(PairingClient::unauthenticatedTransport(first), a);
  EXPECT_NE(PairingClient::unauthenticatedTransport(second), a);
  // The pairing client's cache is its own.
  EXPECT_NE(core::TransportCache::shared().transport(first), a);
}

TEST(PairingClientErrors, BridgeAsTheirCase) {
  // The code is the position of the case in Kind: api is 0, cannotParse 3, confirmationExpired 4.
  // Reordering the enum or inserting a case would change the codes that callers see.
  const auto form = core::bridgeError(PairingClientError::confirmationExpired());
  EXPECT_EQ(form.domain, "pandrel.account.PairingClientError");
  EXPECT_EQ(form.code, 4);
  // An empty payload is enough here, because bridged() uses the kind alone and none of the
  // service's detail.
  EXPECT_EQ(core::bridgeError(PairingClientError::api({})).code, 0);
  EXPECT_EQ(core::bridgeError(PairingClientError::cannotParse()).code, 3);
}

}  // namespace
}  // namespace pandrel::account
