// Pre-signed storage PUT of the stand-in, with plain HTTP requests over 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "crypto/encoding.h"
#include "devserver_test_support.h"

namespace pandrel::devserver {
namespace {

std::string checksumOf(const std::string& body) {
  const std::string digest = sha256Bytes(body);
  return crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()});
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = startDevServer(folder_.path()); }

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
    const std::string target = url.substr(server_->baseURL().size());
    return client.Put(target, httplib::Headers{{"x-amz-checksum-sha256", checksum}}, body, contentType);
  }

  TemporaryFolder folder_;
  std::unique_ptr<DevServer> server_;
};

TEST_F(StorageTest, AcceptedUploadIsKeptByItsDigestAndSurvivesARestart) {
  const std::string body = "snapshot part bytes";
  const auto reply = put(mint("runs/r1/part-0001", body), body, checksumOf(body));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const std::string digestHex = hex(sha256Bytes(body));
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "objects" / digestHex));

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
  tampered.back() = tampered.back() == '0' ? '1' : '0';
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
  EXPECT_FALSE(server_->storage().find("k/one"));

  server_->clock().advance(std::chrono::seconds(301));
  const auto expired = put(url, body, checksumOf(body));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 410);
  EXPECT_NE(expired->body.find("Request has expired"), std::string::npos);
}

TEST_F(StorageTest, MintingChecksKeysAndDigests) {
  UploadGrant grant;
  grant.contentType = "application/octet-stream";
  grant.sha256Base64 = checksumOf("x");
  for (const std::string key : {"", "/abs", "a/../b", "a//b", "spaces here", "trailing/"}) {
    grant.key = key;
    EXPECT_THROW(server_->storage().presignPut(grant), std::invalid_argument) << key;
  }
  grant.key = "fine/key-1.bin";
  grant.sha256Base64 = "AAAA";
  EXPECT_THROW(server_->storage().presignPut(grant), std::invalid_argument);
}

}  // namespace
}  // namespace pandrel::devserver
