// Every generated client method, as a table, against a recording RPC client: the method passes its
// fixed path, the idempotency level unknown, the request and the call options unchanged, and hands
// back the RPC client's outcome (a failure included) without throwing.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/v1/account.pandrel.h"
#include "anonymousmetrics/v1/anonymousmetrics.pandrel.h"
#include "auth/v1/auth.pandrel.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "journeys/v1/journeys.pandrel.h"
#include "productanalytics/v1/productanalytics.pandrel.h"
#include "sharedcards/v1/sharedcards.pandrel.h"
#include "shortcuts/v1/shortcuts.pandrel.h"
#include "sync/v1/catchup.pandrel.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/onboarding_run.pandrel.h"
#include "sync/v1/report.pandrel.h"
#include "sync/v1/snapshot.pandrel.h"

namespace {

using pandrel::rpc::CallOptions;
using pandrel::rpc::Code;
using pandrel::rpc::ConnectError;
using pandrel::rpc::IdempotencyLevel;
using pandrel::rpc::MethodSpec;
using pandrel::rpc::UnaryOutcome;

class RecordingRPCClient final : public pandrel::rpc::ProtocolClientInterface {
 public:
  // One logged call, held entirely as owned copies. The request built in row() is a local of its
  // lambda and is gone by the time a test looks at the log, so a pointer or a view here would
  // dangle.
  struct Call {
    std::string path;
    IdempotencyLevel idempotency;
    // The full protobuf name, because the request arrives as a plain Message and its static type
    // is no longer known here.
    std::string requestType;
    std::string requestBytes;
    pandrel::rpc::Headers headers;
  };

  // The generated client creates `response` and passes it in. This method fills it on the success
  // path and leaves it untouched when failing or throwing.
  UnaryOutcome unary(std::string_view path, IdempotencyLevel idempotency, const google::protobuf::Message& request,
                     google::protobuf::Message& response, const CallOptions& options) override {
    calls.push_back({std::string(path), idempotency, request.GetDescriptor()->full_name(),
                     request.SerializeAsString(), options.headers});
    // Tested before `fail`, so throwInstead wins when both flags are set.
    if (throwInstead) throw std::runtime_error("boom");
    UnaryOutcome outcome;
    if (fail) {
      outcome.code = Code::permissionDenied;
      // The code is given both on the outcome and inside the error. The text "no" is what the
      // failure test looks for in Observed::errorMessage; the remaining members stay empty.
      outcome.error = ConnectError{Code::permissionDenied, std::string("no"), {}, {}, {}, {}};
    } else {
      // An empty `reply` decodes to a message with every field at its default. The outcome's code
      // is not assigned on this path, so it keeps its initial value, which the first test expects
      // to read as Code::ok.
      response.ParseFromString(reply);
      outcome.headers = {{"x-reply", {"1"}}};
    }
    return outcome;
  }

  // The interface demands this override, but every row in allMethods() is unary. ADD_FAILURE marks
  // the test as failed without throwing, and the null return merely satisfies the signature.
  std::unique_ptr<pandrel::rpc::RawServerStream> serverStream(std::string_view, const CallOptions&) override {
    ADD_FAILURE() << "no server-streaming method in these packages";
    return nullptr;
  }

  // Grows by one entry per unary call and is never cleared. The tests create a new recorder for
  // each method, so an expected size of one means one generated call made exactly one RPC.
  std::vector<Call> calls;
  bool fail = false;
  bool throwInstead = false;
  // Wire bytes of the message to answer with, used when neither flag is set.
  std::string reply;
};

// The outcome of one generated call, seen without its response type.
struct Observed {
  Code code;
  // Kept apart from messageBytes because a message with nothing set also serializes to an empty
  // string, so the bytes alone cannot tell "no message" from "empty message".
  bool hasMessage;
  std::string messageType;
  std::string messageBytes;
  std::string errorMessage;
};

// Erases the response type: whatever Response is, the result is the same plain struct, which lets
// methods with different responses share one table and one set of expectations.
template <class Response>
Observed observe(const pandrel::rpc::ResponseMessage<Response>& record) {
  // The three strings start empty and are filled below if the record holds a message or an error,
  // so neither pointer is followed while null.
  Observed o{record.code, record.message() != nullptr, "", "", ""};
  if (record.message()) {
    o.messageType = record.message()->GetDescriptor()->full_name();
    o.messageBytes = record.message()->SerializeAsString();
  }
  // An error without text and no error at all both give an empty string here; `code` is what tells
  // them apart.
  if (record.error()) o.errorMessage = record.error()->message.value_or("");
  return o;
}

// One table row. The expected path is typed out by hand while `spec` comes from the generated
// metadata, so the two are independent sources that the test can compare with each other and with
// the path really called.
struct MethodCase {
  std::string path;
  MethodSpec spec;
  // This name and the next come from the descriptors of the types in the method's own signature,
  // so they show which messages the generated client really handed to the transport.
  std::string requestType;
  std::string responseType;
  // Calls the method with a request carrying field 1 (so the body is not empty where possible).
  std::function<Observed(const std::shared_ptr<pandrel::rpc::ProtocolClientInterface>&, const CallOptions&)> call;
};

// Client has to be named at the call, as in row<Auth>(...), since no parameter mentions it.
// Interface, Request and Response are deduced from the member pointer, so a row whose method has
// another shape does not compile.
template <class Client, class Interface, class Request, class Response>
MethodCase row(std::string path, MethodSpec spec,
               pandrel::rpc::ResponseMessage<Response> (Interface::*method)(const Request&, const CallOptions&) const) {
  return MethodCase{std::move(path), spec, Request::descriptor()->full_name(), Response::descriptor()->full_name(),
                    [method](const std::shared_ptr<pandrel::rpc::ProtocolClientInterface>& rpc, const CallOptions& options) {
                      const Client client(rpc);
                      // The member pointer belongs to Interface, so the call goes through a
                      // reference to it, the way code that holds the interface rather than the
                      // concrete client would make it.
                      const Interface& asInterface = client;
                      Request request;
                      // An unknown field makes every request body non-empty and shows it is passed unchanged.
                      request.GetReflection()->MutableUnknownFields(&request)->AddVarint(15, 42);
                      // The typed record is flattened before the lambda returns, as std::function
                      // needs one result type for all rows.
                      return observe((asInterface.*method)(request, options));
                    }};
}

// The aliases pair each generated client with its interface (X and XI) to keep a row on one line.
// The client supplies the metadata and the object, the interface supplies the member pointer.
std::vector<MethodCase> allMethods() {
  using Auth = Pandrel_Auth_V1_AuthServiceClient;
  using AuthI = Pandrel_Auth_V1_AuthServiceClientInterface;
  using Devices = Pandrel_Devices_V1_DeviceServiceClient;
  using DevicesI = Pandrel_Devices_V1_DeviceServiceClientInterface;
  using Pairing = Pandrel_Devices_V1_PairingServiceClient;
  using PairingI = Pandrel_Devices_V1_PairingServiceClientInterface;
  using Account = Pandrel_Account_V1_AccountServiceClient;
  using AccountI = Pandrel_Account_V1_AccountServiceClientInterface;
  using Stats = Pandrel_Account_V1_LibraryStatsServiceClient;
  using StatsI = Pandrel_Account_V1_LibraryStatsServiceClientInterface;
  using Cards = Pandrel_Sharedcards_V1_SharedCardServiceClient;
  using CardsI = Pandrel_Sharedcards_V1_SharedCardServiceClientInterface;
  using Install = Pandrel_Shortcuts_V1_InstallServiceClient;
  using InstallI = Pandrel_Shortcuts_V1_InstallServiceClientInterface;
  using Snapshot = Pandrel_Sync_V1_SnapshotServiceClient;
  using SnapshotI = Pandrel_Sync_V1_SnapshotServiceClientInterface;
  using CatchUp = Pandrel_Sync_V1_CatchUpServiceClient;
  using CatchUpI = Pandrel_Sync_V1_CatchUpServiceClientInterface;
  using Push = Pandrel_Sync_V1_PushTokenServiceClient;
  using PushI = Pandrel_Sync_V1_PushTokenServiceClientInterface;
  using Runs = Pandrel_Sync_V1_OnboardingRunServiceClient;
  using RunsI = Pandrel_Sync_V1_OnboardingRunServiceClientInterface;
  using Keys = Pandrel_Sync_V1_KeyServiceClient;
  using KeysI = Pandrel_Sync_V1_KeyServiceClientInterface;
  using Reports = Pandrel_Sync_V1_ReportServiceClient;
  using ReportsI = Pandrel_Sync_V1_ReportServiceClientInterface;
  using Journeys = Pandrel_Journeys_V1_JourneyServiceClient;
  using JourneysI = Pandrel_Journeys_V1_JourneyServiceClientInterface;
  using Metrics = Pandrel_Anonymousmetrics_V1_AnonymousMetricServiceClient;
  using MetricsI = Pandrel_Anonymousmetrics_V1_AnonymousMetricServiceClientInterface;
  using Attribution = Pandrel_Productanalytics_V1_InstallAttributionServiceClient;
  using AttributionI = Pandrel_Productanalytics_V1_InstallAttributionServiceClientInterface;
  using Identity = Pandrel_Productanalytics_V1_PushIdentityServiceClient;
  using IdentityI = Pandrel_Productanalytics_V1_PushIdentityServiceClientInterface;
  // Each row names its method three times: in the path, in the metadata and in the member pointer.
  // A slip in one of them shows up as a mismatch in the first test. Adding a row also means
  // raising the count asserted there.
  return {
      row<Auth>("/pandrel.auth.v1.AuthService/SignInWithApple", Auth::Metadata::Methods::signInWithApple, &AuthI::signInWithApple),
      row<Auth>("/pandrel.auth.v1.AuthService/SignInAsDeveloper", Auth::Metadata::Methods::signInAsDeveloper, &AuthI::signInAsDeveloper),
      row<Auth>("/pandrel.auth.v1.AuthService/RefreshSession", Auth::Metadata::Methods::refreshSession, &AuthI::refreshSession),
      row<Auth>("/pandrel.auth.v1.AuthService/SignOut", Auth::Metadata::Methods::signOut, &AuthI::signOut),
      row<Devices>("/pandrel.devices.v1.DeviceService/ListDevices", Devices::Metadata::Methods::listDevices, &DevicesI::listDevices),
      row<Devices>("/pandrel.devices.v1.DeviceService/GetDevice", Devices::Metadata::Methods::getDevice, &DevicesI::getDevice),
      row<Devices>("/pandrel.devices.v1.DeviceService/RevokeDevice", Devices::Metadata::Methods::revokeDevice, &DevicesI::revokeDevice),
      row<Pairing>("/pandrel.devices.v1.PairingService/StartMacPairing", Pairing::Metadata::Methods::startMacPairing, &PairingI::startMacPairing),
      row<Pairing>("/pandrel.devices.v1.PairingService/ClaimPairing", Pairing::Metadata::Methods::claimPairing, &PairingI::claimPairing),
      row<Pairing>("/pandrel.devices.v1.PairingService/ConfirmPairing", Pairing::Metadata::Methods::confirmPairing, &PairingI::confirmPairing),
      row<Pairing>("/pandrel.devices.v1.PairingService/GetPairingSession", Pairing::Metadata::Methods::getPairingSession, &PairingI::getPairingSession),
      row<Pairing>("/pandrel.devices.v1.PairingService/GetPairingStatus", Pairing::Metadata::Methods::getPairingStatus, &PairingI::getPairingStatus),
      row<Account>("/pandrel.account.v1.AccountService/DeleteAccount", Account::Metadata::Methods::deleteAccount, &AccountI::deleteAccount),
      row<Account>("/pandrel.account.v1.AccountService/SendMacLinkEmail", Account::Metadata::Methods::sendMacLinkEmail, &AccountI::sendMacLinkEmail),
      row<Stats>("/pandrel.account.v1.LibraryStatsService/ReportLibraryStats", Stats::Metadata::Methods::reportLibraryStats, &StatsI::reportLibraryStats),
      row<Cards>("/pandrel.sharedcards.v1.SharedCardService/CreateSharedCard", Cards::Metadata::Methods::createSharedCard, &CardsI::createSharedCard),
      row<Cards>("/pandrel.sharedcards.v1.SharedCardService/FinalizeSharedCard", Cards::Metadata::Methods::finalizeSharedCard, &CardsI::finalizeSharedCard),
      row<Cards>("/pandrel.sharedcards.v1.SharedCardService/ClaimAttribution", Cards::Metadata::Methods::claimAttribution, &CardsI::claimAttribution),
      row<Install>("/pandrel.shortcuts.v1.InstallService/GetInstallLink", Install::Metadata::Methods::getInstallLink, &InstallI::getInstallLink),
      row<Install>("/pandrel.shortcuts.v1.InstallService/GetInstallFile", Install::Metadata::Methods::getInstallFile, &InstallI::getInstallFile),
      row<Snapshot>("/pandrel.sync.v1.SnapshotService/StartSnapshotUpload", Snapshot::Metadata::Methods::startSnapshotUpload, &SnapshotI::startSnapshotUpload),
      row<Snapshot>("/pandrel.sync.v1.SnapshotService/PresignSnapshotParts", Snapshot::Metadata::Methods::presignSnapshotParts, &SnapshotI::presignSnapshotParts),
      row<Snapshot>("/pandrel.sync.v1.SnapshotService/FinalizeSnapshotUpload", Snapshot::Metadata::Methods::finalizeSnapshotUpload, &SnapshotI::finalizeSnapshotUpload),
      row<CatchUp>("/pandrel.sync.v1.CatchUpService/GetCurrent", CatchUp::Metadata::Methods::getCurrent, &CatchUpI::getCurrent),
      row<CatchUp>("/pandrel.sync.v1.CatchUpService/Ack", CatchUp::Metadata::Methods::ack, &CatchUpI::ack),
      row<CatchUp>("/pandrel.sync.v1.CatchUpService/GetStatus", CatchUp::Metadata::Methods::getStatus, &CatchUpI::getStatus),
      row<Push>("/pandrel.sync.v1.PushTokenService/RegisterPushToken", Push::Metadata::Methods::registerPushToken, &PushI::registerPushToken),
      row<Runs>("/pandrel.sync.v1.OnboardingRunService/StartRun", Runs::Metadata::Methods::startRun, &RunsI::startRun),
      row<Runs>("/pandrel.sync.v1.OnboardingRunService/GetActiveRun", Runs::Metadata::Methods::getActiveRun, &RunsI::getActiveRun),
      row<Runs>("/pandrel.sync.v1.OnboardingRunService/GetRun", Runs::Metadata::Methods::getRun, &RunsI::getRun),
      row<Runs>("/pandrel.sync.v1.OnboardingRunService/UpdateRunProgress", Runs::Metadata::Methods::updateRunProgress, &RunsI::updateRunProgress),
      row<Runs>("/pandrel.sync.v1.OnboardingRunService/CompleteRun", Runs::Metadata::Methods::completeRun, &RunsI::completeRun),
      row<Keys>("/pandrel.sync.v1.KeyService/PublishKey", Keys::Metadata::Methods::publishKey, &KeysI::publishKey),
      row<Keys>("/pandrel.sync.v1.KeyService/GetKey", Keys::Metadata::Methods::getKey, &KeysI::getKey),
      row<Keys>("/pandrel.sync.v1.KeyService/AckKey", Keys::Metadata::Methods::ackKey, &KeysI::ackKey),
      row<Reports>("/pandrel.sync.v1.ReportService/ReportFailure", Reports::Metadata::Methods::reportFailure, &ReportsI::reportFailure),
      row<Reports>("/pandrel.sync.v1.ReportService/ReportRun", Reports::Metadata::Methods::reportRun, &ReportsI::reportRun),
      row<Journeys>("/pandrel.journeys.v1.JourneyService/UploadBatch", Journeys::Metadata::Methods::uploadBatch, &JourneysI::uploadBatch),
      row<Metrics>("/pandrel.anonymousmetrics.v1.AnonymousMetricService/IssueToken", Metrics::Metadata::Methods::issueToken, &MetricsI::issueToken),
      row<Metrics>("/pandrel.anonymousmetrics.v1.AnonymousMetricService/Score", Metrics::Metadata::Methods::score, &MetricsI::score),
      row<Attribution>("/pandrel.productanalytics.v1.InstallAttributionService/ResolveInstallAttribution", Attribution::Metadata::Methods::resolveInstallAttribution, &AttributionI::resolveInstallAttribution),
      row<Identity>("/pandrel.productanalytics.v1.PushIdentityService/GetPushIdentityToken", Identity::Metadata::Methods::getPushIdentityToken, &IdentityI::getPushIdentityToken),
  };
}

// Success path for every row: what went out is read from the recorder, what came back from the
// Observed value.
TEST(GeneratedClients, EveryMethodCallsItsPathWithTheRequestAndHeadersUnchanged) {
  const auto methods = allMethods();
  // Identity, devices, account, cards and shortcuts (20), then sync and telemetry (22).
  ASSERT_EQ(methods.size(), 42U);
  for (const MethodCase& m : methods) {
    // Adds the method's path to any failure message below, since all rows share the same
    // expectation lines.
    SCOPED_TRACE(m.path);
    auto rpc = std::make_shared<RecordingRPCClient>();
    // Field 15 unknown to every response type: the decoded reply must carry it back.
    rpc->reply = std::string("\x78\x05", 2);
    // One header with a single value and one with two values and a mixed-case name, so that
    // joining values, dropping one or changing the case of the name would break the comparison
    // below.
    CallOptions options;
    options.headers = {{"authorization", {"Bearer t"}}, {"X-Multi", {"a", "b"}}};
    const Observed observed = m.call(rpc, options);

    // Fatal on purpose: calls[0] is read next and does not exist when the method made no call.
    ASSERT_EQ(rpc->calls.size(), 1U);
    const auto& call = rpc->calls[0];
    EXPECT_EQ(call.path, m.path);
    // The path must also be what the metadata spells: service "pandrel.auth.v1.AuthService" and
    // name "SignOut" give "/pandrel.auth.v1.AuthService/SignOut".
    EXPECT_EQ(call.path, "/" + std::string(m.spec.service) + "/" + std::string(m.spec.name));
    EXPECT_EQ(m.spec.type, pandrel::rpc::StreamType::unary);
    EXPECT_EQ(call.idempotency, IdempotencyLevel::unknown);
    EXPECT_EQ(call.requestType, m.requestType);
    // The unknown field added in row(): number 15 with wire type varint gives the tag 15 * 8 + 0 =
    // 0x78, and the value 42 is 0x2a. Nothing else is set on the request, so these two bytes are
    // the whole body.
    EXPECT_EQ(call.requestBytes, std::string("\x78\x2a", 2));
    EXPECT_EQ(call.headers, options.headers);

    EXPECT_EQ(observed.code, Code::ok);
    ASSERT_TRUE(observed.hasMessage);
    EXPECT_EQ(observed.messageType, m.responseType);
    // The reply's 0x78 0x05 is field 15 with value 5. Getting the same bytes back shows that the
    // decoded message reached the caller with its unknown field intact.
    EXPECT_EQ(observed.messageBytes, rpc->reply);
  }
}

// Two ways for a call to fail, a reported error and a thrown exception, must both end up in the
// returned record. An exception escaping the generated method would fail this test.
TEST(GeneratedClients, FailuresComeBackInTheRecord) {
  for (const MethodCase& m : allMethods()) {
    SCOPED_TRACE(m.path);
    auto failing = std::make_shared<RecordingRPCClient>();
    failing->fail = true;
    // Empty braces make default call options; headers play no part in the failure cases.
    Observed observed = m.call(failing, {});
    EXPECT_EQ(observed.code, Code::permissionDenied);
    // The client must not hand over the blank response object it had prepared when the outcome is
    // a failure.
    EXPECT_FALSE(observed.hasMessage);
    EXPECT_EQ(observed.errorMessage, "no");

    // A second recorder, so the flag of the first case does not carry over.
    auto throwing = std::make_shared<RecordingRPCClient>();
    throwing->throwInstead = true;
    observed = m.call(throwing, {});
    // The std::runtime_error thrown by the recorder carries no RPC code, so the generated method
    // has to choose one, and the expected choice is internal.
    EXPECT_EQ(observed.code, Code::internal);
    EXPECT_FALSE(observed.hasMessage);
  }
}

// Spot checks of the generated constants against literal names. The table above compares metadata
// with hand-written paths; here serviceName, which no row touches, is covered as well.
TEST(GeneratedClients, GeneratedNamesAndDescriptors) {
  EXPECT_EQ(Pandrel_Auth_V1_AuthServiceClient::serviceName, "pandrel.auth.v1.AuthService");
  EXPECT_EQ(Pandrel_Devices_V1_PairingServiceClient::Metadata::Methods::getPairingStatus.name, "GetPairingStatus");
  EXPECT_EQ(Pandrel_Shortcuts_V1_InstallServiceClient::Metadata::Methods::getInstallFile.service,
            "pandrel.shortcuts.v1.InstallService");
  EXPECT_EQ(Pandrel_Sync_V1_KeyServiceClient::Metadata::Methods::publishKey.name, "PublishKey");
  EXPECT_EQ(Pandrel_Sync_V1_KeyServiceClient::serviceName, "pandrel.sync.v1.KeyService");
  EXPECT_EQ(Pandrel_Anonymousmetrics_V1_AnonymousMetricServiceClient::Metadata::Methods::score.service,
            "pandrel.anonymousmetrics.v1.AnonymousMetricService");
  auto rpc = std::make_shared<RecordingRPCClient>();
  const Pandrel_Account_V1_AccountServiceClient client(rpc);
  // Compares the shared pointers themselves: the client hands back the very transport it was built
  // with, not a wrapper around it.
  EXPECT_EQ(client.client(), rpc);
}

}  // namespace
