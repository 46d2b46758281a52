// The stand-in's update feed through its control endpoint and over HTTP: releases, signatures that
// hold under the served key, tampering, refused input and a restart on the same folder.
#include "update_feed.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "crypto/encoding.h"
#include "devserver_test_support.h"

namespace pandrel::devserver {
namespace {

// Checks a signature the way a client would, from the base64 texts the server hands out. Text that
// is not base64 counts as a failed check.
bool verifies(const std::string& data, const std::string& signatureBase64, const std::string& keyBase64) {
  const auto key = crypto::base64_decode(keyBase64);
  const auto signature = crypto::base64_decode(signatureBase64);
  if (!key || !signature) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Compared with 1 exactly, since OpenSSL can report errors with negative values, which would
  // otherwise convert to true.
  const bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(context, signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return ok;
}

// Publishes through the control endpoint and returns the parsed answer. The body is parsed for
// refusals too, so a 400 must also carry JSON.
nlohmann::json post(httplib::Client& client, const nlohmann::json& body, int expectedStatus = 200) {
  const auto result = client.Post("/_control/updates", body.dump(), "application/json");
  EXPECT_TRUE(result);
  // The EXPECT above does not stop the function, so this return keeps the missing result from
  // being dereferenced.
  if (!result) return {};
  EXPECT_EQ(result->status, expectedStatus) << result->body;
  return nlohmann::json::parse(result->body);
}

TEST(UpdateFeed, PublishesSignedReleasesThatSurviveARestart) {
  // Declared outside the inner block so that the folder, with its key and releases, outlasts the
  // first server.
  TemporaryFolder data;
  std::string key;
  {
    // The end of this block destroys the client and then the server, so the second server opens
    // the folder after the first is gone.
    auto server = startDevServer(data.path());
    httplib::Client client(server->baseURL());
    key = nlohmann::json::parse(client.Get("/_control/updates/key")->body).at("publicKey");
    EXPECT_EQ(crypto::base64_decode(key)->size(), 32u);

    const auto published = post(client, {{"version", "200"}, {"displayVersion", "2.0"},
                                         {"files", {{"pandrel", "program"}, {"Info.plist", "plist"}}}});
    const auto appcast = client.Get("/_updates/appcast.xml");
    ASSERT_TRUE(appcast);
    EXPECT_EQ(appcast->status, 200);
    EXPECT_NE(appcast->body.find("<pandrel:version>200</pandrel:version>"), std::string::npos);
    EXPECT_NE(appcast->body.find("<pandrel:shortVersionString>2.0</pandrel:shortVersionString>"), std::string::npos);
    EXPECT_NE(appcast->body.find(published.at("archiveURL").get<std::string>()), std::string::npos);

    const auto archive = client.Get("/_updates/archives/Pandrel-200.tar.gz");
    ASSERT_TRUE(archive);
    // No length was declared in the request, so the reported one must be the real archive size.
    EXPECT_EQ(archive->body.size(), published.at("length").get<std::uint64_t>());
    EXPECT_TRUE(verifies(archive->body, published.at("signature"), key));

    // Tampering: the served bytes or the signature no longer match.
    const auto tampered = post(client, {{"version", "201"}, {"files", {{"pandrel", "x"}}}, {"tamper", "archive"}});
    // The signature was made before the byte flip, so it fits the original archive but not the
    // served one.
    EXPECT_FALSE(verifies(client.Get("/_updates/archives/Pandrel-201.tar.gz")->body, tampered.at("signature"), key));
    const auto badSignature = post(client, {{"version", "202"}, {"files", {{"pandrel", "x"}}}, {"tamper", "signature"}});
    // Here the served archive is intact, and the signature was made over the archive plus one more
    // byte.
    EXPECT_FALSE(verifies(client.Get("/_updates/archives/Pandrel-202.tar.gz")->body, badSignature.at("signature"), key));

    // Refused input.
    post(client, {{"version", "2.x"}, {"files", {{"pandrel", "x"}}}}, 400);
    // The version is valid here, so the 400 can only come from the file name.
    post(client, {{"version", "203"}, {"files", {{"../evil", "x"}}}}, 400);
    post(client, {{"version", "203"}, {"files", nlohmann::json::object()}}, 400);
    // The encoded slash is decoded on the server, so the name reaches serve as "../devserver.db"
    // and is refused for its slash.
    EXPECT_EQ(client.Get("/_updates/archives/..%2Fdevserver.db")->status, 404);
    EXPECT_EQ(client.Get("/_updates/nothing")->status, 404);
  }
  auto server = startDevServer(data.path());
  httplib::Client client(server->baseURL());
  // An equal key shows that the second start loaded the saved file; a newly made key would differ.
  EXPECT_EQ(nlohmann::json::parse(client.Get("/_control/updates/key")->body).at("publicKey"), key);
  // The second server published nothing itself, so this entry must come from releases.json.
  EXPECT_NE(client.Get("/_updates/appcast.xml")->body.find("<pandrel:version>200</pandrel:version>"), std::string::npos);
  EXPECT_EQ(client.Delete("/_control/updates")->status, 200);
  // With the list removed, the appcast is still served as a channel without items.
  EXPECT_EQ(client.Get("/_updates/appcast.xml")->body.find("<item>"), std::string::npos);
}

}  // namespace
}  // namespace pandrel::devserver
