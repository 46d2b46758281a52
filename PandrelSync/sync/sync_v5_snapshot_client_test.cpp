// SyncV5SnapshotClient against the stand-in service over real sockets: a whole upload, the failure
// cases with faults injected there, and the checks made before anything is sent.
#include "sync/sync_v5_snapshot_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connect/curl_http_client.h"
#include "core/error_bridge.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "devserver_test_support.h"

namespace pandrel::sync {
namespace {

using connect::HTTPError;
using connect::HTTPRequest;
using connect::HTTPResponse;
using devserver::Fault;

// Both paths go into fault rules as "path", so an injected fault hits only that one method; they
// have to equal what the client appends to the base URL.
constexpr std::string_view kStartPath = "/pandrel.sync.v1.SnapshotService/StartSnapshotUpload";
constexpr std::string_view kFinalizePath = "/pandrel.sync.v1.SnapshotService/FinalizeSnapshotUpload";

// The characters are viewed as unsigned bytes without a copy, so `bytes` must outlive the call,
// which a reference argument does.
std::string hexSha256(const std::string& bytes) {
  return crypto::to_hex(crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Encodes `count` copies of `byte`. Twelve bytes give 16 characters with no padding, and 16 bytes
// give 24 characters ending in "==", so the default nonce and tag between them cover both forms.
std::string base64Of(std::size_t count, char byte) {
  const std::vector<std::uint8_t> bytes(count, static_cast<std::uint8_t>(byte));
  return crypto::base64_encode(bytes);
}

class SnapshotClient : public ::testing::Test {
 protected:
  // The token is read once and kept, so a test that restarts the server on the same folder goes on
  // using the first server's token.
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path());
    token_ = server_->phoneSession().accessToken;
  }

  // The caller's send step: its bearer token, then the URL session.
  SyncV5SnapshotClient::Perform authorized() {
    // Session and token are captured by value, so the step stays usable apart from the fixture and
    // keeps the token held when it was made. The request arrives const, hence the copy; assigning
    // a one-element list replaces any earlier Authorization value rather than adding a second.
    return [session = session_, token = token_](const HTTPRequest& request, std::stop_token stop) {
      HTTPRequest sent = request;
      sent.headers["Authorization"] = {"Bearer " + token};
      return session->perform(sent, stop);
    };
  }

  // Reads the server's address at the time of the call. A client made before a restart keeps the
  // old address, so call this again afterwards.
  SyncV5SnapshotClient client() { return SyncV5SnapshotClient(server_->baseURL(), authorized()); }

  // Sends a part's bytes to its pre-signed URL with the headers the service asked for.
  int put(const SyncV5SnapshotPresignedPart& part, const std::string& bytes) {
    // Goes straight through `session_` and not `authorized()`, so no bearer token is added: the
    // pre-signed URL and the headers returned with it are all the upload carries.
    HTTPRequest request;
    request.url = part.uploadURL();
    request.method = "PUT";
    request.body = bytes;
    for (const auto& [name, value] : part.uploadHeaders().value_or(SyncV5UploadHeaders{})) request.headers[name] = {value};
    return session_->perform(request, {}).statusCode;
  }

  void addFault(const nlohmann::json& rule) { server_->faults().add(Fault::fromJSON(rule)); }

  // Declared before `server_` and therefore destroyed after it, so the folder outlives the server
  // that works in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::string token_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
};

// Part numbers count from 1 while the next argument counts from 0, so part 2 is sent as 2, 1,
// "chunk-2". Both size arguments are the length of `bytes`, and the hash is taken over the same
// bytes, so it agrees with what `put` uploads.
SyncV5SnapshotFinalizePart finalizePart(std::int64_t number, const std::string& bytes, std::string iv = base64Of(12, 1),
                                        std::string tag = base64Of(16, 2)) {
  return SyncV5SnapshotFinalizePart(number, number - 1, "chunk-" + std::to_string(number), std::move(iv), std::move(tag),
                                    static_cast<std::int64_t>(bytes.size()), 100,
                                    static_cast<std::int64_t>(bytes.size()), hexSha256(bytes), std::nullopt);
}

TEST_F(SnapshotClient, UploadsFinalizesAndRefusesASecondFinalize) {
  // Unequal lengths and different letters keep the two parts from being mistaken for each other;
  // together they make a payload of 3000 + 1234 = 4234 bytes.
  const std::vector<std::string> parts = {std::string(3000, 'a'), std::string(1234, 'b')};
  const std::string payload = parts[0] + parts[1];
  const auto snapshots = client();

  // With no id as first argument the service names the snapshot; the resume request below passes
  // that id in the same place and is otherwise identical.
  const SyncV5SnapshotStartRequest start(std::nullopt, "pair-1", SyncV5SnapshotKind::full, 0, 12,
                                         static_cast<std::int64_t>(payload.size()), hexSha256(payload), 5242880, 40,
                                         30, 2);
  const auto started = snapshots.start(start);
  EXPECT_FALSE(started.snapshotId().empty());
  EXPECT_TRUE(started.uploadedPartNumbers().empty());
  EXPECT_EQ(started.uploadVerification(), "s3_sha256_v1");

  std::vector<SyncV5SnapshotPresignPart> bindings;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Index 0 becomes part 1, so the bindings line up with the numbers {1, 2} asked for below.
    bindings.emplace_back(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(parts[i].size()), hexSha256(parts[i]));
  }
  const auto presigned = snapshots.presignParts(started.snapshotId(), SyncV5SnapshotPresignPartsRequest({1, 2}, bindings));
  ASSERT_EQ(presigned.parts().size(), 2u);
  // Only part 1 is uploaded for now, which is what makes the first finalize fail.
  EXPECT_EQ(put(presigned.parts()[0], parts[0]), 200);

  // One request serves all three finalize calls, so their different outcomes come from the
  // service's state alone.
  const SyncV5SnapshotFinalizeRequest finalize({finalizePart(1, parts[0]), finalizePart(2, parts[1])},
                                               std::string("s3_sha256_v1"));
  try {
    (void)snapshots.finalize(started.snapshotId(), finalize);
    ADD_FAILURE() << "finalized without part 2";
  } catch (const SyncV5SnapshotClient::Failure& failure) {
    // `refused()` is null for any other kind of failure, so this must stop the test before the
    // pointer is used.
    ASSERT_TRUE(failure.refused());
    EXPECT_EQ(rawValue(failure.refused()->code), "SYNC/MISSING_PARTS");
    EXPECT_EQ(failure.refused()->detail, "missing parts: 2");
  }

  // The URL signed before the refused finalize still works, so a refusal for missing parts leaves
  // the upload open to be completed.
  EXPECT_EQ(put(presigned.parts()[1], parts[1]), 200);
  EXPECT_EQ(snapshots.finalize(started.snapshotId(), finalize).status(), SyncV5SnapshotStatus::active);

  const SyncV5SnapshotStartRequest resume(started.snapshotId(), "pair-1", SyncV5SnapshotKind::full, 0, 12,
                                          static_cast<std::int64_t>(payload.size()), hexSha256(payload), 5242880, 40,
                                          30, 2);
  // Starting with the id of a finalized snapshot still succeeds and lists both stored parts; only
  // another finalize is refused.
  EXPECT_EQ(snapshots.start(resume).uploadedPartNumbers(), (std::vector<std::int64_t>{1, 2}));
  try {
    (void)snapshots.finalize(started.snapshotId(), finalize);
    ADD_FAILURE() << "finalized twice";
  } catch (const SyncV5SnapshotClient::Failure& failure) {
    ASSERT_TRUE(failure.refused());
    EXPECT_EQ(rawValue(failure.refused()->code), "SYNC/SNAPSHOT_FINALIZED");
  }

  // Every call carried the delivery header once, beside the caller's own.
  int calls = 0;
  for (const auto& entry : server_->requests().entries()) {
    // The log may also hold the part uploads, which carry neither header. `rfind` with position 0
    // matches only at the start of the path.
    if (entry.path.rfind("/pandrel.sync.v1.SnapshotService/", 0) != 0) continue;
    ++calls;
    EXPECT_EQ(entry.headers.at("x-pandrel-sync-delivery"), std::vector<std::string>{"ordered-v1"}) << entry.path;
    EXPECT_EQ(entry.headers.at("authorization").size(), 1u);
  }
  // Two starts, one pre-sign and three finalizes, two of them refused. A hidden retry in the
  // client would raise the count.
  EXPECT_EQ(calls, 6);
}

TEST_F(SnapshotClient, FinalizeAnswersTheStatusATestSetAndKeepsTheStoredParts) {
  // Captures by reference, so after the restart below it reaches the new server. The status is
  // sent as given: "superseded" becomes {"status":"superseded"}, and a null pointer becomes a JSON
  // null.
  const auto setFinalizeStatus = [&](const nlohmann::json& status) {
    HTTPRequest request;
    request.url = server_->baseURL() + "/_control/sync/finalize-status";
    request.method = "POST";
    request.headers["Content-Type"] = {"application/json"};
    request.body = nlohmann::json{{"status", status}}.dump();
    return session_->perform(request, {}).statusCode;
  };
  const std::string part = std::string(2048, 'z');
  const auto snapshots = client();
  // The id is fixed here, unlike in the upload test, so the very same request can find the
  // snapshot again after the restart.
  const SyncV5SnapshotStartRequest start(std::string("forced-1"), "pair-1", SyncV5SnapshotKind::full, 0, 1,
                                         static_cast<std::int64_t>(part.size()), hexSha256(part), 5242880, 1, 1, 1);
  const auto started = snapshots.start(start);
  const std::vector<SyncV5SnapshotPresignPart> bindings = {
      SyncV5SnapshotPresignPart(1, static_cast<std::int64_t>(part.size()), hexSha256(part))};
  const auto presigned =
      snapshots.presignParts(started.snapshotId(), SyncV5SnapshotPresignPartsRequest({1}, bindings));
  ASSERT_EQ(put(presigned.parts()[0], part), 200);
  const SyncV5SnapshotFinalizeRequest finalize({finalizePart(1, part)}, std::string("s3_sha256_v1"));

  EXPECT_EQ(setFinalizeStatus("bogus"), 400);
  EXPECT_EQ(setFinalizeStatus(nlohmann::json::array()), 400);
  ASSERT_EQ(setFinalizeStatus("superseded"), 200);
  EXPECT_EQ(snapshots.finalize(started.snapshotId(), finalize).status(), SyncV5SnapshotStatus::superseded);
  // The capital letter is deliberate input: the name is accepted and still reads back as
  // `uploading`.
  ASSERT_EQ(setFinalizeStatus("Uploading"), 200);
  EXPECT_EQ(snapshots.finalize(started.snapshotId(), finalize).status(), SyncV5SnapshotStatus::uploading);

  // The snapshot was left as it was: a restart on the same folder still lists its stored part.
  server_.reset();
  // The first server is gone before the second opens the folder. `snapshots` still points at the
  // old address, so the calls from here on use a fresh `client()`.
  server_ = devserver::startDevServer(folder_.path());
  EXPECT_EQ(client().start(start).uploadedPartNumbers(), (std::vector<std::int64_t>{1}));
  // Null withdraws the forced answer. The same finalize then ends as active, so the two forced
  // answers had not used the snapshot up.
  ASSERT_EQ(setFinalizeStatus(nullptr), 200);
  EXPECT_EQ(client().finalize(started.snapshotId(), finalize).status(), SyncV5SnapshotStatus::active);
}

TEST_F(SnapshotClient, FailuresKeepTheirCase) {
  const SyncV5SnapshotStartRequest start(std::nullopt, "pair-1", SyncV5SnapshotKind::full, 0, 0, 0,
                                         hexSha256(""), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // `check` runs inside the catch block. A failed ASSERT in it returns only from the lambda, so
  // the remaining cases still run.
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::function<void(const SyncV5SnapshotClient::Failure&)> check;
  };
  const Case cases[] = {
      {"resource_exhausted alone",
       {{"path", kStartPath}, {"count", 1}, {"kind", "connectError"}, {"code", "resource_exhausted"}, {"message", "slow down"}},
       [](const auto& f) {
         // The Connect code resource_exhausted corresponds to HTTP 429; with no ErrorInfo detail
         // the failure stays a plain status.
         ASSERT_TRUE(f.status());
         EXPECT_EQ(*f.status(), (SyncV5SnapshotClient::Failure::Status{429, std::string("slow down")}));
       }},
      {"an ErrorInfo detail",
       {{"path", kStartPath}, {"count", 1}, {"kind", "connectError"}, {"code", "resource_exhausted"},
        {"message", "slow down"}, {"reason", 14}},
       [](const auto& f) {
         // Code and message equal those of the case before; the added reason alone turns the
         // failure from `status` into `refused`.
         ASSERT_TRUE(f.refused());
         EXPECT_EQ(rawValue(f.refused()->code), "SYNC/BACKLOG_CAP_EXCEEDED");
         EXPECT_EQ(f.refused()->status, 429);
         EXPECT_EQ(f.refused()->message, "slow down");
       }},
      {"a bare 502 page: the code's status",
       {{"path", kStartPath}, {"count", 1}, {"kind", "status"}, {"status", 502}, {"body", "<html>Bad Gateway</html>"},
        {"contentType", "text/html"}},
       [](const auto& f) {
         ASSERT_TRUE(f.status());
         // Connect reads a bare 502 as the code unavailable, whose own HTTP status is 503, so the
         // reply's 502 does not come through.
         EXPECT_EQ(f.status()->code, 503);
       }},
      {"a dropped connection is the transport's failure",
       {{"path", kStartPath}, {"count", 1}, {"kind", "drop"}},
       [](const auto& f) {
         ASSERT_TRUE(f.transport());
         EXPECT_TRUE(core::errorAs<HTTPError>(*f.transport()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so each rule has a count of 1 and has to be spent by its own
    // start; one left over would answer the next case.
    addFault(c.fault);
    try {
      (void)client().start(start);
      ADD_FAILURE() << "started";
    } catch (const SyncV5SnapshotClient::Failure& failure) {
      c.check(failure);
    }
  }
}

TEST_F(SnapshotClient, APerformFailureComesBackAsItWas) {
  const SyncV5SnapshotStartRequest start(std::nullopt, "pair-1", SyncV5SnapshotKind::full, 0, 0, 0, hexSha256(""),
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // A type known only to this test: finding it again by type proves that the client passes on the
  // original exception and does not wrap it in one of its own.
  struct Thrown : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  struct Case {
    const char* name;
    SyncV5SnapshotClient::Perform perform;
    std::function<void(const std::exception_ptr&)> check;
  };
  const Case cases[] = {
      {"a cancellation reported by the step",
       [](const HTTPRequest&, std::stop_token) {
         HTTPResponse reply;
         // The reply carries the error without a throw. Its URL differs from the one requested, so
         // an error rebuilt by the client would be noticed.
         reply.error = HTTPError(HTTPError::Code::cancelled, "stopped by the caller", "http://caller/");
         return reply;
       },
       [](const std::exception_ptr& error) {
         const auto http = core::errorAs<HTTPError>(error);
         ASSERT_TRUE(http);
         EXPECT_EQ(http->code, HTTPError::Code::cancelled);
         EXPECT_EQ(http->message, "stopped by the caller");
         EXPECT_EQ(http->failingURL, "http://caller/");
       }},
      {"an error the step throws",
       [](const HTTPRequest&, std::stop_token) -> HTTPResponse { throw Thrown("refresh failed"); },
       [](const std::exception_ptr& error) {
         const auto thrown = core::errorAs<Thrown>(error);
         ASSERT_TRUE(thrown);
         EXPECT_STREQ(thrown->what(), "refresh failed");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)SyncV5SnapshotClient(server_->baseURL(), c.perform).start(start);
      ADD_FAILURE() << "started";
    } catch (const SyncV5SnapshotClient::Failure& failure) {
      // Reported or thrown, the failure must arrive as the same `transport` case.
      ASSERT_TRUE(failure.transport());
      c.check(*failure.transport());
    }
  }
}

TEST_F(SnapshotClient, FinalizeChecksNoncesAndTagsBeforeSendingAndReadsTheStatus) {
  const std::string bytes = "part";
  // The break sits between two groups of four characters, where a lenient decoder would skip it;
  // only strict base64 rejects this text.
  const std::string brokenTag = base64Of(16, 2).insert(8, "\n");
  struct Case {
    const char* name;
    std::vector<SyncV5SnapshotFinalizePart> parts;
    const char* field;
  };
  // The order of checking shows in the second case: part 1's nonce is met before part 2's tag, so
  // "iv" is reported. In the third, part 1's 16 characters are valid without padding, while part
  // 2's 11 characters lack the "=" that 8 bytes need.
  const Case cases[] = {
      {"part 2's tag holds a line break", {finalizePart(1, bytes), finalizePart(2, bytes, base64Of(12, 1), brokenTag)},
       "auth_tag"},
      {"and part 1's nonce is bad too",
       {finalizePart(1, bytes, "not base64!"), finalizePart(2, bytes, base64Of(12, 1), brokenTag)}, "iv"},
      {"unpadded nonce", {finalizePart(1, bytes, "AQEBAQEBAQEBAQEB"), finalizePart(2, bytes, "AQEBAQEBAQE")}, "iv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log so that the check after the call sees only what this case sent.
    server_->requests().clear();
    try {
      (void)client().finalize("snap", SyncV5SnapshotFinalizeRequest(c.parts, std::nullopt));
      ADD_FAILURE() << "sent";
    } catch (const SyncV5SnapshotClient::Failure& failure) {
      ASSERT_TRUE(failure.invalidResponse());
      EXPECT_EQ(failure.invalidResponse()->field, c.field);
    }
    // An empty log proves that the texts were checked before the send step ran, not that the
    // service turned them down.
    EXPECT_TRUE(server_->requests().entries().empty());
  }

  // An answer without a status (an empty message).
  addFault({{"path", kFinalizePath}, {"count", 1}, {"kind", "status"}, {"status", 200}, {"body", ""},
            {"contentType", "application/proto"}});
  try {
    (void)client().finalize("snap", SyncV5SnapshotFinalizeRequest({finalizePart(1, bytes)}, std::nullopt));
    ADD_FAILURE() << "finalized";
  } catch (const SyncV5SnapshotClient::Failure& failure) {
    // Zero bytes are a valid protobuf message with its fields unset, so the call itself succeeds
    // and the failure arises when the reply is turned into a record.
    ASSERT_TRUE(failure.invalidResponse());
    EXPECT_EQ(failure.invalidResponse()->field, "status");
  }
}

}  // namespace
}  // namespace pandrel::sync
