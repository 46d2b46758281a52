// The snapshot calls of the upload transport against the stand-in service over real sockets, in
// virtual time: the authorised call (refresh on 401, transient retries, breadcrumbs), the checks of
// a presign answer and of signed headers, the failures of start and presign, and the token fetch.
#include <gtest/gtest.h>

#include "sync/sync_upload_transport_test_support.h"
#include "crypto/encoding.h"
#include "sync/v1/snapshot.pb.h"

namespace pandrel::syncrun {
namespace {

using devserver::Fault;
using sync::SyncV5SnapshotPresignPart;
using testing::kPresignPath;
using testing::kRefreshPath;
using testing::kStartPath;
using Headers = sync::SyncV5UploadHeaders;

// The error a call threw, as an UploadError; fails the test for anything else.
template <class F>
std::optional<UploadError> uploadErrorOf(F call) {
  // Two outcomes end in nullopt: the call returned normally, or it threw something else and
  // ADD_FAILURE recorded that without stopping. A caller comparing the result with an expected
  // error fails in both cases.
  try {
    call();
  } catch (const UploadError& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
  }
  return std::nullopt;
}

// Scripts an RPC error answer for one path. The count goes into the fault's remaining: 1 lets the
// next request through to the real handler, while nullopt sets no limit, as the refresh test needs
// when five attempts must all fail.
Fault connectError(const std::string& path, rpc::Code code, int reason, std::optional<int> count = 1,
                   std::string message = "refused") {
  Fault fault;
  fault.kind = Fault::Kind::connectError;
  fault.path = path;
  fault.code = code;
  fault.reason = reason;
  fault.message = std::move(message);
  fault.remaining = count;
  return fault;
}

// Scripts a plain HTTP answer with a body of the test's choosing, so no RPC error has to be
// involved. With status 200 and a serialized message it passes for a successful reply, which is
// how the tests feed hand-made answers to the client.
Fault statusFault(const std::string& path, int status, std::optional<int> count, std::string body = {},
                  std::string contentType = "text/plain") {
  Fault fault;
  fault.kind = Fault::Kind::status;
  fault.path = path;
  fault.status = status;
  fault.statusGiven = true;
  fault.body = std::move(body);
  fault.contentType = std::move(contentType);
  fault.remaining = count;
  return fault;
}

// Turns the hex digest of a staged part into the form the checksum header carries: 64 hex digits
// become 32 raw bytes, then 44 base64 characters. The decoded value is dereferenced directly, so
// the input has to be valid hex.
std::string base64OfHex(const std::string& hex) {
  const auto bytes = crypto::from_hex(hex);
  return crypto::base64_encode(*bytes);
}

class SnapshotCallsTest : public testing::UploadTransportFixture {};

TEST_F(SnapshotCallsTest, AStartAnswered401IsRefreshedOnceAndResentWithTheNewToken) {
  server_->faults().add(connectError(kStartPath, rpc::Code::unauthenticated, 0));
  const auto part = stagePart(1, 100);

  // Runs without advancing(), so nothing moves the virtual clock. The refresh and the resend
  // therefore have to get by without a timed wait.
  const std::string snapshotId = startSnapshot({part});

  EXPECT_FALSE(snapshotId.empty());
  const auto starts = devserver::requestsTo(*server_, kStartPath);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(requestCount(kRefreshPath), 1u);
  // The new token is read back from the keychain because session_ keeps the token from sign-in.
  // That leaves both values at hand for comparing the two Authorization headers.
  const std::string refreshed = KeychainHelper::loadAccessToken();
  EXPECT_NE(refreshed, session_.accessToken);
  EXPECT_EQ(starts[0].headers.at("authorization"), std::vector<std::string>{"Bearer " + session_.accessToken});
  EXPECT_EQ(starts[1].headers.at("authorization"), std::vector<std::string>{"Bearer " + refreshed});
  const auto crumbs = breadcrumbs();
  // One breadcrumb belongs to each answer of the start call, the refused one first. The refresh in
  // between adds none, or there would be three.
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].category, "api");
  EXPECT_EQ(crumbs[0].route, "snapshot_start");
  EXPECT_EQ(crumbs[0].status, 401);
  EXPECT_EQ(crumbs[1].status, 200);
}

TEST_F(SnapshotCallsTest, ARefreshEndingNotAuthenticatedRequiresPairingAgainWithoutAnotherAttempt) {
  // Takes away the refresh token that SetUp stored, so the refresh cannot succeed. The start
  // itself still carries a token, because startSnapshot takes it from session_ and not from the
  // keychain.
  KeychainHelper::deleteTokens();
  server_->faults().add(connectError(kStartPath, rpc::Code::unauthenticated, 0));
  const auto part = stagePart(1, 100);

  const auto error = uploadErrorOf([&] { startSnapshot({part}); });

  EXPECT_EQ(error, UploadError::authenticationRequired());
  // A second start would mean the call was resent although no new token had been obtained.
  EXPECT_EQ(requestCount(kStartPath), 1u);
}

TEST_F(SnapshotCallsTest, APresignAnswered503ThreeTimesIsRetriedWithOneLinePerRetry) {
  const auto part = stagePart(1, 100);
  const std::string snapshotId = startSnapshot({part});
  server_->faults().add(statusFault(kPresignPath, 503, 3));

  // The pauses between attempts are timers on the virtual clock, so without advancing() this call
  // would never come back.
  const auto presigned = advancing([&] {
    return transport().presignParts(snapshotId, {presignPart(part)}, "s3_sha256_v1", accessToken());
  });

  ASSERT_EQ(presigned.size(), 1u);
  EXPECT_EQ(presigned.begin()->first, 1);
  const auto retries = log_.linesStartingWith("sync-upload", "sync_api_request_retry");
  ASSERT_EQ(retries.size(), 3u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    // Attempts are numbered from 1, so the line at index 0 says attempt=1. The check stops at
    // delay_ms= and the next one looks only at the end of the line, which leaves the length of the
    // delay open.
    EXPECT_TRUE(retries[i].starts_with("debug sync_api_request_retry upload_kind=bootstrap method=POST attempt=" +
                                       std::to_string(i + 1) + " delay_ms="))
        << retries[i];
    EXPECT_TRUE(retries[i].ends_with(" reason=status_503")) << retries[i];
  }
  // Three refused requests and one accepted make four, with one wait before each of the three
  // retries.
  EXPECT_EQ(requestCount(kPresignPath), 4u);
  EXPECT_EQ(waits_.size(), 3u);
}

TEST_F(SnapshotCallsTest, PresignAnswersAreCheckedPartByPart) {
  // The numbers 3 and 7 are neither consecutive nor positions in the list, so an answer matched by
  // index instead of part number would show up. The differing sizes do the same for the signed
  // lengths.
  const auto three = stagePart(3, 1024);
  const auto seven = stagePart(7, 2048);
  const std::string snapshotId = startSnapshot({three, seven});
  const auto requested = std::vector<SyncV5SnapshotPresignPart>{presignPart(three), presignPart(seven)};
  // The three headers that pass verification for a part: its size in decimal, the fixed content
  // type, and its digest in base64.
  const auto signedFor = [](const SyncV5SnapshotPresignPart& part) {
    return Headers{{"Content-Length", std::to_string(part.sizeBytes())},
                   {"Content-Type", "application/octet-stream"},
                   {"x-amz-checksum-sha256", base64OfHex(part.sha256())}};
  };

  // One part of the scripted reply. A number may repeat or may never have been requested, which is
  // what several cases are about.
  struct Answer {
    std::int64_t number;
    Headers headers;
  };
  // The verification and parts go into the presign call, and the answer is what the service is
  // made to reply.
  struct Case {
    const char* name;
    std::optional<std::string> verification;
    std::vector<SyncV5SnapshotPresignPart> parts;
    std::vector<Answer> answer;
    std::optional<std::string> error;  // none: accepted
  };
  // The extra header is accepted while no verification applies and refused under s3_sha256_v1, so
  // the first case and the unsupported header case share it.
  Headers withMeta = signedFor(requested[0]);
  withMeta["x-amz-meta-origin"] = "mac";
  Headers wrongDigest = signedFor(requested[0]);
  // This checksum is well formed but belongs to part 7, so it passes the format check and fails
  // only when compared with part 3.
  wrongDigest["x-amz-checksum-sha256"] = base64OfHex(requested[1].sha256());
  // Some cases also fix the ordering rules. The verified answer lists 7 before 3 and is still
  // accepted, and the missing case requests 7 before 3 yet expects "3,7", so the message sorts the
  // numbers. In the first case the upper-case name switches the header checks off, which is why
  // part 7 may come without headers.
  const Case cases[] = {
      {"other letter case is no verification", "S3_SHA256_V1", requested, {{3, withMeta}, {7, {}}}, std::nullopt},
      {"verified", "s3_sha256_v1", requested, {{7, signedFor(requested[1])}, {3, signedFor(requested[0])}}, std::nullopt},
      {"duplicate", std::nullopt, requested, {{3, {}}, {3, {}}, {7, {}}}, "Duplicate presigned part 3"},
      {"unexpected", std::nullopt, requested, {{3, {}}, {7, {}}, {9, {}}}, "Unexpected presigned part 9"},
      {"missing", std::nullopt, {requested[1], requested[0]}, {}, "Missing presigned responses for parts 3,7"},
      {"duplicate request", std::nullopt, {requested[0], requested[0]}, {{3, {}}}, "Duplicate requested part 3"},
      {"unsupported signed header", "s3_sha256_v1", requested, {{3, withMeta}, {7, signedFor(requested[1])}},
       "Unsupported signed upload header x-amz-meta-origin"},
      {"checksum of another part", "s3_sha256_v1", requested, {{3, wrongDigest}, {7, signedFor(requested[1])}},
       "Signed SHA-256 checksum does not match staged part"},
      {"missing signed headers", "s3_sha256_v1", requested, {{3, {}}, {7, {}}}, "Missing signed content-length header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of earlier cases, so that the count further down covers this case alone.
    server_->requests().clear();
    pandrel::sync::v1::PresignSnapshotPartsResponse reply;
    reply.set_snapshot_id(snapshotId);
    for (const Answer& answer : c.answer) {
      auto* part = reply.add_parts();
      part->set_part_number(static_cast<std::uint32_t>(answer.number));
      // No part is uploaded in this test, so nothing has to exist at the storage path.
      part->set_upload_url(server_->baseURL() + "/_storage/x/" + std::to_string(answer.number));
      for (const auto& [name, value] : answer.headers) (*part->mutable_upload_headers())[name] = value;
    }
    // Status 200 and the protobuf content type make the client decode the body as an ordinary
    // reply, so that the checks behind the decoding are what gets tested.
    server_->faults().add(statusFault(kPresignPath, 200, 1, reply.SerializeAsString(), "application/proto"));

    std::optional<std::size_t> accepted;
    const auto error = [&]() -> std::optional<UploadError> {
      try {
        accepted = transport().presignParts(snapshotId, c.parts, c.verification, accessToken()).size();
      } catch (const UploadError& failure) {
        return failure;
      }
      return std::nullopt;
    }();
    // The status -1 marks a failure the client found by itself in an answer that arrived with
    // status 200.
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, UploadError::httpError(-1, *c.error));
    } else {
      EXPECT_FALSE(error) << error->errorDescription();
      // Both accepted cases ask for parts 3 and 7, hence two entries.
      EXPECT_EQ(accepted, 2u);
    }
    // Sizes and digests travel only when a verification counts.
    const auto sent = devserver::requestsTo(*server_, kPresignPath);
    // Holds for the rejected cases too: a bad answer is not retried, and even a duplicate in the
    // request is reported only after the request has gone out.
    ASSERT_EQ(sent.size(), 1u);
    pandrel::sync::v1::PresignSnapshotPartsRequest request;
    ASSERT_TRUE(request.ParseFromString(sent[0].bodyStart));
    // An absent verification compares unequal to the text, as does the upper-case spelling, so
    // both expect a request without per-part entries.
    EXPECT_EQ(request.parts_size() > 0, c.verification == "s3_sha256_v1");
  }
}

// The steps share one server and depend on their order: each fault has to be used up by the call
// right after it, or it would answer a later step on the same path.
TEST_F(SnapshotCallsTest, RefusedStartsAndPresigns) {
  const auto part = stagePart(1, 100);
  // Started before any fault is added, so the presign steps have a real snapshot id to send.
  const std::string snapshotId = startSnapshot({part});
  const auto start = [&] { startSnapshot({part}); };
  const auto presign = [&] {
    transport().presignParts(snapshotId, {presignPart(part)}, "s3_sha256_v1", accessToken());
  };

  server_->faults().add(connectError(kStartPath, rpc::Code::failedPrecondition,
                                     common::v1::ERROR_REASON_SYNC_SNAPSHOT_FINALIZED, 1, "finalized"));
  // For a start, the finalized reason becomes an exception type of its own, which the upload
  // executor catches and turns into a 409.
  EXPECT_THROW(start(), SyncUploadTransport::SnapshotStartFailure);

  server_->faults().add(connectError(kPresignPath, rpc::Code::failedPrecondition,
                                     common::v1::ERROR_REASON_SYNC_SNAPSHOT_FINALIZED, 1, "finalized"));
  // The same refusal on a presign gets no special type: it arrives as an ordinary HTTP error with
  // the status of its RPC code, here 400, and keeps the service's message.
  EXPECT_EQ(uploadErrorOf(presign), UploadError::httpError(400, "finalized"));

  server_->faults().add(connectError(kPresignPath, rpc::Code::notFound, 0, 1, "no such snapshot"));
  EXPECT_EQ(uploadErrorOf(presign), UploadError::httpError(404, "no such snapshot"));

  // A device-revoked refusal also reaches the service-wide handling of such answers.
  server_->faults().add(connectError(kStartPath, rpc::Code::permissionDenied,
                                     common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED, 1, "revoked"));
  EXPECT_EQ(uploadErrorOf(start), UploadError::authenticationRequired());
  // The revocation handler runs apart from the call that triggered it, so its run has to end
  // before the counter is read.
  core::DeviceRevocation::shared().latestRun().wait();
  EXPECT_EQ(revocations_.load(), 1);

  // Answers that are no snapshot answer at all.
  server_->faults().add(statusFault(kStartPath, 200, 1, "\xff\xff\xff not a message", "application/proto"));
  // The status and content type promise a message but the bytes are none, so the decoding failure
  // has to surface as an UploadError. Only the kind and a fragment of the text are compared.
  const auto unreadable = uploadErrorOf(start);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->kind(), UploadError::Kind::httpError);
  EXPECT_NE(unreadable->errorDescription().find("the StartSnapshotUpload reply could not be decoded"),
            std::string::npos)
      << unreadable->errorDescription();
  // A start answer that names no snapshot: nothing could be presigned for it.
  server_->faults().add(statusFault(kStartPath, 200, 1, "", "application/proto"));
  EXPECT_EQ(uploadErrorOf(start), UploadError::httpError(-1, "Unreadable snapshot_start answer: snapshot_id"));
  server_->faults().add(statusFault(kStartPath, 502, 5, "<html>bad gateway</html>", "text/html"));
  // Earlier steps have already sent starts in this test, so the attempts are counted as a
  // difference.
  const std::size_t before = requestCount(kStartPath);
  // A gateway answer is retried with pauses, which again needs the virtual clock to be moved.
  const auto gateway = advancing([&] { return uploadErrorOf(start); });
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->kind(), UploadError::Kind::httpError);
  // The status of the RPC code the gateway's answer maps to (unavailable), as the client reports it.
  EXPECT_EQ(gateway->status(), 503);
  // Five attempts are the first request plus four retries. They use up all five faults, so none is
  // left over.
  EXPECT_EQ(requestCount(kStartPath), before + 5);
}

// Calls the static check directly, without a service, against a staged part of 1024 bytes.
TEST(SignedUploadHeadersTest, OnlyTheThreeHeadersWithTheStagedValuesPass) {
  const std::string sha = std::string(64, 'a');
  const std::string checksum = base64OfHex(sha);
  // With requireAll set, an absent header is an error; without it, only the headers present are
  // checked.
  struct Case {
    const char* name;
    Headers headers;
    bool requireAll;
    std::optional<std::string> error;
  };
  // Valid base64 that decodes to one byte less than a SHA-256 digest, so it is rejected for its
  // length and not for its value.
  std::string shortDigest = crypto::base64_encode(std::vector<std::uint8_t>(31, 0xaa));
  // The lengths "01024" and "+1024" are both numerically 1024 and still refused, so the signed
  // length has to match the decimal text exactly. Header names ignore letter case: the map holds
  // Content-Type and content-type as two keys, and the check reports them as one header given
  // twice.
  const Case cases[] = {
      {"all three", {{"Content-Length", "1024"}, {"Content-Type", "application/octet-stream"},
                     {"X-Amz-Checksum-Sha256", checksum}}, true, std::nullopt},
      {"upper-case digest expected", {{"x-amz-checksum-sha256", checksum}}, false, std::nullopt},
      {"none, nothing required", {}, false, std::nullopt},
      {"both spellings of Content-Type", {{"Content-Type", "application/octet-stream"},
                                          {"content-type", "application/octet-stream"}}, false,
       "Duplicate signed upload header content-type"},
      {"leading zero", {{"content-length", "01024"}}, false, "Signed upload length 01024 does not match staged length 1024"},
      {"signed length", {{"content-length", "+1024"}}, false, "Signed upload length +1024 does not match staged length 1024"},
      {"content type with a parameter", {{"content-type", "application/octet-stream; charset=binary"}}, false,
       "Unexpected signed content type application/octet-stream; charset=binary"},
      {"31-byte checksum", {{"x-amz-checksum-sha256", shortDigest}}, false, "Invalid signed SHA-256 checksum"},
      {"checksum with a space", {{"x-amz-checksum-sha256", " " + checksum}}, false, "Invalid signed SHA-256 checksum"},
      {"other digest", {{"x-amz-checksum-sha256", base64OfHex(std::string(64, 'b'))}}, false,
       "Signed SHA-256 checksum does not match staged part"},
      {"x-amz-meta header", {{"x-amz-meta-owner", "ada"}}, false, "Unsupported signed upload header x-amz-meta-owner"},
      {"missing length", {{"content-type", "application/octet-stream"}, {"x-amz-checksum-sha256", checksum}}, true,
       "Missing signed content-length header"},
      {"missing type", {{"content-length", "1024"}, {"x-amz-checksum-sha256", checksum}}, true,
       "Missing signed content-type header"},
      {"missing checksum", {{"content-length", "1024"}, {"content-type", "application/octet-stream"}}, true,
       "Missing signed SHA-256 checksum header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UploadError> error;
    Headers result;
    try {
      // The staged digest is passed in upper-case hex while the checksums were built from
      // lower-case, so the comparison has to ignore the case of hex digits.
      result = SyncUploadTransport::validateSignedUploadHeaders(c.headers, 1024, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                                               c.requireAll);
    } catch (const UploadError& failure) {
      error = failure;
    }
    if (c.error) {
      EXPECT_EQ(error, UploadError::httpError(-1, *c.error));
    } else {
      ASSERT_FALSE(error) << error->errorDescription();
      // No header gets lost on the way, and the names come back in lower case whatever spelling
      // went in.
      EXPECT_EQ(result.size(), c.headers.size());
      for (const auto& [name, value] : result) EXPECT_EQ(name, connect::lowerCaseHeaderName(name));
    }
  }
  // Absent headers are no headers.
  EXPECT_TRUE(SyncUploadTransport::validateSignedUploadHeaders(std::nullopt, 1, std::nullopt, false).empty());
}

class TokenFetchTest : public testing::UploadTransportFixture {};

TEST_F(TokenFetchTest, AFailingRefreshIsRetriedThenReportedAsARefreshFailure) {
  // This text is no usable access token, so the fetch has to go to the refresh.
  KeychainHelper::saveAccessToken("expired");
  server_->faults().add(connectError(kRefreshPath, rpc::Code::internal, 0, std::nullopt, "down"));

  // The error is caught inside the worker's call, so advancing() returns it as a value after the
  // retries have run out.
  const auto error = advancing([&] {
    return uploadErrorOf([&] { fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI(), tokenSource()); });
  });

  // The service's own code and message are not passed on; the caller learns only that the refresh
  // failed.
  EXPECT_EQ(error, UploadError::accessTokenRefreshFailed());
  EXPECT_EQ(requestCount(kRefreshPath), 5u);
}

TEST_F(TokenFetchTest, ALockedKeychainAndALostConnectionAreReportedAsTheyAre) {
  // SetUp saved tokens through the helper, and a cached one could be returned without touching the
  // backend. Configuring again forces the read that meets the lock.
  KeychainHelper::configure(keychain_, *settings_);  // nothing cached
  keychain_->setLocked(true);
  EXPECT_EQ(uploadErrorOf([&] { fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI(), tokenSource()); }),
            UploadError::keychainLocked("Keychain locked; unlock to continue syncing."));
  // Has to come before the next save, which writes to the same keychain.
  keychain_->setLocked(false);

  // No service where the refresh goes: the transport error itself, after the retries.
  KeychainHelper::saveAccessToken("expired");
  // Keeps the HTTP client and the virtual clock and changes only the address, to a loopback port
  // where no listener is expected.
  auto source = tokenSource();
  source.baseURL = "http://127.0.0.1:1";
  std::optional<connect::HTTPError> thrown;
  // The expected exception is an HTTPError, which uploadErrorOf would record as a test failure, so
  // it is caught here.
  advancing([&] {
    try {
      fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI(), source);
    } catch (const connect::HTTPError& error) {
      thrown = error;
    }
    return 0;
  });
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->code, connect::HTTPError::Code::cannotConnectToHost);
  // At least one wait shows that the connection was tried again before the error was let through.
  EXPECT_FALSE(waits_.empty());
}

TEST_F(TokenFetchTest, AValidStoredTokenIsReturned) {
  EXPECT_EQ(fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI(), tokenSource()).view(),
            session_.accessToken);
  // A token that is still valid must cost no request to the service.
  EXPECT_EQ(requestCount(kRefreshPath), 0u);
}

}  // namespace
}  // namespace pandrel::syncrun
