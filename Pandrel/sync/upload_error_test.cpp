// UploadError: how a refused snapshot call becomes a case, and the sentence each case shows.
#include <gtest/gtest.h>

#include "sync/upload_error.h"

namespace pandrel::syncrun {
namespace {

using core::AppErrorCode;
using core::SharedErrorPayload;
using Kind = UploadError::Kind;

// Leaves the detail absent unless one is given, so that a row can tell a missing detail from an
// empty one.
SharedErrorPayload payload(AppErrorCode code, int status, std::string message,
                           std::optional<std::string> detail = std::nullopt) {
  SharedErrorPayload out;
  out.code = code;
  out.status = status;
  out.message = std::move(message);
  out.detail = std::move(detail);
  return out;
}

// Runs each row through fromServerAnswer() and compares with operator==, which covers kind,
// status, message and storage origin but not the description; the sentences are checked in the
// next test.
TEST(UploadErrorTest, AServerAnswerBecomesItsCase) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> message;
    std::optional<SharedErrorPayload> payload;
    UploadError expected;
  };
  // Several rows give the outer status and the payload different values to show which one wins:
  // 500 outside and 409 inside must give httpError(409). Two of the 401 rows form a pair: with an
  // internal-error payload the answer stays an httpError, without a payload it becomes
  // authenticationRequired.
  const Case cases[] = {
      {"device revoked", 200, "ignored", payload(AppErrorCode::authDeviceRevoked, 403, "revoked"),
       UploadError::authenticationRequired()},
      {"invalid token", 500, std::nullopt, payload(AppErrorCode::authInvalidToken, 401, "bad"),
       UploadError::authenticationRequired()},
      {"unauthorized", 500, std::nullopt, payload(AppErrorCode::authUnauthorized, 401, "no"),
       UploadError::authenticationRequired()},
      {"device not found", 500, std::nullopt, payload(AppErrorCode::authDeviceNotFound, 404, "gone"),
       UploadError::authenticationRequired()},
      {"upload in progress", 500, std::nullopt,
       payload(AppErrorCode::syncSnapshotUploadInProgress, 409, "busy", "another upload runs"),
       UploadError::uploadInProgress("another upload runs")},
      {"snapshot expired with 400", 400, std::nullopt, payload(AppErrorCode::syncSnapshotExpired, 400, "old"),
       UploadError::httpError(410, "old")},
      {"full sync required", 500, std::nullopt, payload(AppErrorCode::syncFullSyncRequired, 409, "start over"),
       UploadError::fullSyncRequired("start over")},
      {"internal with 401 is no sign-in failure", 401, std::nullopt,
       payload(AppErrorCode::commonInternal, 401, "boom"), UploadError::httpError(401, "boom")},
      {"an empty detail wins over the message", 500, std::nullopt,
       payload(AppErrorCode::commonConflict, 409, "conflict", ""), UploadError::httpError(409, "")},
      {"no payload, 401", 401, "unauthenticated", std::nullopt, UploadError::authenticationRequired()},
      {"no payload, 503", 503, "overloaded", std::nullopt, UploadError::httpError(503, "overloaded")},
      {"no payload, no message", 500, std::nullopt, std::nullopt, UploadError::httpError(500)},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since all rows share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UploadError::fromServerAnswer(c.status, c.message, c.payload), c.expected);
  }
}

TEST(UploadErrorTest, EachCaseDescribesItself) {
  const std::string expired = "A sync upload link expired. Try again to create fresh upload links.";
  struct Case {
    UploadError error;
    std::string description;
  };
  // The 410 rows differ only in their message and must all give the same sentence. The 503 rows
  // cover the trimming and the match with the fallback in any letter case, and " as sent " keeps
  // its spaces because an uploadInProgress message is not trimmed.
  const Case cases[] = {
      {UploadError::httpError(410), expired},
      {UploadError::httpError(410, ""), expired},
      {UploadError::httpError(410, "Gone for good"), expired},
      {UploadError::httpError(503, "  http 503 \n"), "HTTP 503"},
      {UploadError::httpError(503, "   "), "HTTP 503"},
      {UploadError::httpError(503), "HTTP 503"},
      {UploadError::httpError(503, "  Slow down  "), "Slow down"},
      {UploadError::httpError(-1), "HTTP -1"},
      {UploadError::httpError(409, ""), "HTTP 409"},
      {UploadError::fullSyncRequired("Bootstrap snapshot is no longer active"), "Bootstrap snapshot is no longer active"},
      {UploadError::uploadInProgress(" as sent "), " as sent "},
      {UploadError::keychainLocked(), "Keychain locked. Unlock to continue syncing."},
      {UploadError::keychainLocked("Keychain locked; unlock to continue syncing."),
       "Keychain locked; unlock to continue syncing."},
      {UploadError::authenticationRequired(), "Authentication required. Please re-pair this device."},
      {UploadError::accessTokenRefreshFailed(), "Couldn't refresh this Mac's sign-in. Try syncing again in a moment."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // what() returns a pointer into the error's own string, so the text is compared by content
    // while the error is still alive.
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
}

TEST(UploadErrorTest, AStorageAnswerKeepsItsStatusAndBridgesWithItsOrigin) {
  const auto storage = UploadError::storageHTTPError(403, "Request has expired (AccessDenied)", "https://s3.example");
  EXPECT_EQ(storage.kind(), Kind::httpError);
  EXPECT_EQ(storage.status(), 403);
  EXPECT_TRUE(storage.isStorageAnswer());
  EXPECT_FALSE(UploadError::httpError(403).isStorageAnswer());
  // Kind, status and message agree on both sides, so the storage origin alone has to make them
  // unequal.
  EXPECT_NE(storage, UploadError::httpError(403, "Request has expired (AccessDenied)"));

  const core::BridgedError form = core::bridgeError(storage);
  EXPECT_EQ(form.domain, UploadError::errorDomain);
  // httpError is the second enumerator of Kind, and positions count from 0.
  EXPECT_EQ(form.code, 1);
  EXPECT_EQ(form.integerInfo.at("httpStatusCode"), 403);
  EXPECT_EQ(form.failingURL, "https://s3.example");
  // This is the last of the six enumerators, so a case inserted anywhere before it shifts the
  // value and fails here.
  EXPECT_EQ(core::bridgeError(UploadError::accessTokenRefreshFailed()).code, 5);
}

}  // namespace
}  // namespace pandrel::syncrun
