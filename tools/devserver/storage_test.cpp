// Pre-signed storage PUT of the stand-in, with plain HTTP requests over 127.0.0.1.

#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "crypto/encoding.h"
#include "devserver_test_support.h"

namespace pandrel::devserver {
namespace {

// Gives the padded base64 form that presignPut demands and the checksum header carries, made from
// the raw digest bytes and not from their hex text.
std::string checksumOf(const std::string& body) {
  const std::string digest = sha256Bytes(body);
  return crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()});
}

// Each test gets its own folder and a running server, so objects and counts do not carry over
// between tests.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = startDevServer(folder_.path()); }

  // The expiry is taken from the server's own clock, the one that handlePut compares with, so a
  // test can move that clock forward and need not wait.
  std::string mint(const std::string& key, const std::string& body, std::int64_t lifetime = 300) {
    UploadGrant grant;
    grant.key = key;
    grant.contentType = "application/octet-stream";
    grant.contentLength = body.size();
    grant.sha256Base64 = checksumOf(body);
    grant.expiresAt = server_->clock().nowSeconds() + lifetime;
    return server_->storage().presignPut(grant);
  }

  // PUTs `body` to the path and query of `url` with the given signed header values.
  httplib::Result put(const std::string& url, const std::string& body, const std::string& checksum,
                      const std::string& contentType = "application/octet-stream") {
    httplib::Client client(server_->baseURL());
    // The client is already bound to the server's address, so only the path and query are passed
    // on. This relies on the URL having been minted by the server that is running now.
    const std::string target = url.substr(server_->baseURL().size());
    // The client works out Content-Length from the body, so a body of another length changes a
    // signed value without any further step.
    return client.Put(target, httplib::Headers{{"x-amz-checksum-sha256", checksum}}, body, contentType);
  }

  // Declared before the server, so it is destroyed after it: the folder is still there while the
  // server shuts down.
  TemporaryFolder folder_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(StorageTest, AcceptedUploadIsKeptByItsDigestAndSurvivesARestart) {
  const std::string body = "snapshot part bytes";
  const auto reply = put(mint("runs/r1/part-0001", body), body, checksumOf(body));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const std::string digestHex = hex(sha256Bytes(body));
  // The file name depends on the body alone; the object key appears only in the database, which
  // the look-up after the restart reads.
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "objects" / digestHex));

  // The first server is ended before the second starts on the same folder. Assigning directly
  // would start the new one while the old one still ran.
  server_.reset();
  server_ = startDevServer(folder_.path());
  const auto object = server_->storage().find("runs/r1/part-0001");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->sha256Hex, digestHex);
  EXPECT_EQ(object->size, body.size());
  EXPECT_EQ(server_->storage().contents("runs/r1/part-0001"), body);
}

TEST_F(StorageTest, RefusedUploadsGetXMLErrors) {
  const std::string body = "0123456789";
  const std::string url = mint("k/one", body);
  struct Case {
    std::string name;
    std::string url;
    std::string body;
    std::string checksum;
    std::string contentType;
    int status;
    std::string code;
  };
  std::string tampered = url;
  // The signature is the last part of the URL, so this changes one hex digit of it. Choosing
  // between '0' and '1' makes sure that the digit really differs.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // Each row departs from a valid upload in one respect. The extra byte in "wrong length" gives
  // 403 and not IncompleteBody, because the length is signed. "abcdefghij" has the same ten bytes
  // of length as the granted body: with its own checksum the signature fails, and with the granted
  // checksum the signature passes and only the hash of the body shows the difference.
  const Case cases[] = {
      {"bad signature", tampered, body, checksumOf(body), "application/octet-stream", 403, "SignatureDoesNotMatch"},
      {"wrong length", url, body + "x", checksumOf(body), "application/octet-stream", 403, "SignatureDoesNotMatch"},
      {"checksum not the signed one", url, "abcdefghij", checksumOf("abcdefghij"), "application/octet-stream", 403,
       "SignatureDoesNotMatch"},
      {"other content type", url, body, checksumOf(body), "text/plain", 403, "SignatureDoesNotMatch"},
      {"body not the signed digest", url, "abcdefghij", checksumOf(body), "application/octet-stream", 400, "BadDigest"},
      {"no signature", server_->baseURL() + "/_storage/k/one", body, checksumOf(body), "application/octet-stream", 400,
       "InvalidRequest"},
  };
  for (const Case& c : cases) {
    const auto reply = put(c.url, c.body, c.checksum, c.contentType);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_NE(reply->body.find("<Code>" + c.code + "</Code>"), std::string::npos) << c.name << ": " << reply->body;
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/xml") << c.name;
  }
  // All the refusals above were for this key, so one look-up shows that none of them left a
  // record.
  EXPECT_FALSE(server_->storage().find("k/one"));

  // The URL was minted for 300 seconds, so it is now past its expiry. The untouched URL and the
  // right body are used, which leaves the expiry as the only reason to refuse.
  server_->clock().advance(std::chrono::seconds(301));
  const auto expired = put(url, body, checksumOf(body));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 410);
  EXPECT_NE(expired->body.find("Request has expired"), std::string::npos);
}

TEST_F(StorageTest, PatternFaultsReachPartsOfAnySnapshotAndTheCountsShowStoresAndRepeats) {
  // Part 2 of whatever snapshot: refused twice, set through the control endpoint as a test does
  // when it cannot know the snapshot's id.
  httplib::Client control(server_->baseURL());
  // The star stands for the snapshot id, and the count of 2 lets the third PUT of that part
  // through.
  const auto added = control.Post("/_control/faults",
                                  R"({"path": "/_storage/snapshots/*/part-2", "kind": "status", "status": 503, "count": 2})",
                                  "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  const std::string one = "part one", two = "part two", twenty = "part twenty";
  const std::string urlOne = mint("snapshots/s-1/part-1", one), urlTwo = mint("snapshots/s-1/part-2", two),
                    urlTwenty = mint("snapshots/s-1/part-20", twenty);
  // Sent first, while the rule still has both uses left: if the pattern also took "part-20", this
  // PUT would get the 503.
  EXPECT_EQ(put(urlTwenty, twenty, checksumOf(twenty))->status, 200) << "part-20 is not part-2";
  EXPECT_EQ(put(urlOne, one, checksumOf(one))->status, 200);
  EXPECT_EQ(put(urlTwo, two, checksumOf(two))->status, 503);
  EXPECT_EQ(put(urlTwo, two, checksumOf(two))->status, 503);
  EXPECT_EQ(put(urlTwo, two, checksumOf(two))->status, 200);
  EXPECT_EQ(put(urlOne, one, checksumOf(one))->status, 200);  // sent again while held

  const auto counts = control.Get("/_control/storage/puts");
  ASSERT_TRUE(counts);
  const auto json = nlohmann::json::parse(counts->body);
  // Refused PUTs count as received, so part-2 has three here but one under "stored". The repeated
  // part-1 counts as stored twice although its bytes did not change.
  EXPECT_EQ(json["puts"], (nlohmann::json{{"snapshots/s-1/part-1", 2}, {"snapshots/s-1/part-2", 3},
                                          {"snapshots/s-1/part-20", 1}}));
  EXPECT_EQ(json["stored"], (nlohmann::json{{"snapshots/s-1/part-1", 2}, {"snapshots/s-1/part-2", 1},
                                            {"snapshots/s-1/part-20", 1}}));
  // Only the second PUT of part-1 found an object under its key. Part-2 is left out because its
  // first two tries stored nothing, so the third was not a repeat.
  EXPECT_EQ(json["putsWhileHeld"], (nlohmann::json{{"snapshots/s-1/part-1", 1}}));

  // Objects kept from before a restart count as held.
  server_.reset();
  server_ = startDevServer(folder_.path());
  // The counters begin at zero in the new server, yet this PUT is counted as held, since that is
  // decided from the database. The URL is minted again by the server now running.
  EXPECT_EQ(put(mint("snapshots/s-1/part-2", two), two, checksumOf(two))->status, 200);
  EXPECT_EQ(server_->storage().heldPutCount("snapshots/s-1/part-2"), 1u);
  EXPECT_EQ(server_->storage().storedCount("snapshots/s-1/part-2"), 1u);
}

TEST(FaultPatternTest, AStarStandsForAnyRunOfCharacters) {
  const auto rule = [](const std::string& path) { return Fault::fromJSON({{"kind", "drop"}, {"path", path}}); };
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  const Case cases[] = {
      {"*", "/anything/at/all", true},
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/bc", false},
      {"/_storage/*", "/_storage/snapshots/v1-x/part-1", true},
      {"/_storage/*", "/_storagex", false},
      {"/_storage/*/part-1", "/_storage/snapshots/v1-x/part-1", true},
      {"/_storage/*/part-1", "/_storage/snapshots/v1-x/part-12", false},
      {"/_storage/*/part-1*", "/_storage/snapshots/v1-x/part-12", true},
      {"/*/*/part-3", "/_storage/snapshots/part-3", true},
      {"/a*b*c", "/aXXbYYbZc", true},
      {"/a*b*c", "/aXXbYYcZ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rule(c.pattern).matches(c.path), c.matches) << c.pattern << " " << c.path;

  FaultTable table;
  table.add(rule("/_storage/*/part-2"));
  EXPECT_FALSE(table.take("/_storage/s/part-1"));
  EXPECT_TRUE(table.take("/_storage/s/part-2"));
  // The rule is cleared by the text of its pattern, not by a path that it matches; the same path
  // that was taken just before is then let through.
  table.clear(std::string("/_storage/*/part-2"));
  EXPECT_FALSE(table.take("/_storage/s/part-2"));
}

// A clear that comes after a request took its delay rule, but before its wait began, still ends the
// wait: otherwise a request caught in that gap would sit out the whole delay.
TEST(FaultPatternTest, AClearBetweenTakingADelayAndWaitingEndsTheWait) {
  FaultTable table;
  // The rule names no path and is still taken for "/any" below. Its delay of 600000 ms is ten
  // minutes, far above the five seconds allowed at the end, so a wait that is not cut short cannot
  // pass.
  table.add(Fault::fromJSON({{"kind", "delay"}, {"delayMs", 600000}}));
  std::uint64_t takenAt = 0;
  // takenAt is filled in when the rule is taken and handed to wait() afterwards, which is how
  // wait() can tell that the clear came in between.
  const std::optional<Fault> fault = table.take("/any", &takenAt);
  ASSERT_TRUE(fault);
  table.clear();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(table.wait(fault->delay, takenAt));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(StorageTest, MintingChecksKeysAndDigests) {
  UploadGrant grant;
  grant.contentType = "application/octet-stream";
  grant.sha256Base64 = checksumOf("x");
  // The checksum is valid throughout this loop, so a throw can come only from the key. The length
  // and expiry stay at zero, which presignPut does not check.
  for (const std::string key : {"", "/abs", "a/../b", "a//b", "spaces here", "trailing/"}) {
    grant.key = key;
    EXPECT_THROW(server_->storage().presignPut(grant), std::invalid_argument) << key;
  }
  grant.key = "fine/key-1.bin";
  // Valid base64, but of three bytes and not 32, so this reaches the check of the digest's size.
  // The key is a good one now, which leaves the checksum as the only cause.
  grant.sha256Base64 = "AAAA";
  EXPECT_THROW(server_->storage().presignPut(grant), std::invalid_argument);
}

}  // namespace
}  // namespace pandrel::devserver
