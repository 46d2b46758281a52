// The pairing secret, this device's key pair over an in-memory keychain, and pairing links built
// and read back in both forms.

#include "account/pairing_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "runtime/settings_store.h"

namespace pandrel::account {
namespace {

using PairingService::PairingLink;

// Gives nullopt both for text that is no URL and for a URL that is no pairing link, so a case
// expecting nullopt does not tell which of the two steps refused it.
std::optional<PairingLink> parse(const std::string& text) {
  const auto url = core::URL::parse(text);
  if (!url) return std::nullopt;
  return PairingService::parsePairingURL(*url);
}

TEST(PairingSecret, FortyThreeURLSafeCharactersOfThirtyTwoBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string secret = PairingService::generatePairingSecret();
    // 32 bytes are 256 bits; at 6 bits a character that is 42 full characters and a 43rd for the
    // last 4 bits. Padding would make it 44.
    ASSERT_EQ(secret.size(), 43u);
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) {
      // The cast matters: std::isalnum is undefined for a negative value, which a plain char above
      // 0x7f can be.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << secret;
    const auto bytes = PairingService::base64URLDecode(secret);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    // Encoding the decoded bytes again must give the same text, which also shows that the two
    // unused bits of the 43rd character are zero.
    EXPECT_EQ(PairingService::base64URLEncode(*bytes), secret);
    seen.insert(secret);
  }
  // The set drops duplicates, so a size of 50 means that no secret came twice.
  EXPECT_EQ(seen.size(), 50u);

  // Empty text is a successful decode of no bytes, not a failure: the optional holds an empty
  // vector.
  EXPECT_EQ(PairingService::base64URLDecode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(PairingService::base64URLDecode("abcde").has_value());  // 5 % 4 == 1
  // 45 % 4 is 1 as well: the single character left after eleven groups carries 6 bits, too few for
  // a byte, and no padding mends that.
  EXPECT_FALSE(PairingService::base64URLDecode(std::string(45, 'A')).has_value());
}

// KeychainHelper is configured for the whole process, so SetUp points it at a new backend and
// settings file for each test. The fixture keeps its own pointer to the backend, through which
// tests count calls, inject failures, lock it and look at the stored bytes.
class DeviceKeypairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/pandrel-pairing-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    backend_ = std::make_shared<InMemoryKeychainBackend>();
    KeychainHelper::configure(backend_, *settings_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A save may reach the backend as an add or as an update, so both are summed. The counts run on
  // until resetCounters(), which tests call after their own preparing saves.
  std::size_t writes() const {
    return backend_->calls(InMemoryKeychainBackend::Operation::add) +
           backend_->calls(InMemoryKeychainBackend::Operation::update);
  }
  // The stored private key text, read past the helper's memory cache.
  std::optional<std::string> storedKey(const std::string& deviceId) const {
    // Spells out the account name instead of asking the helper for it, so a changed prefix, which
    // would orphan keys already stored, shows up here.
    const auto item = backend_->item(KeychainHelper::serviceName(), "device-key-" + deviceId);
    if (!item || !item->data) return std::nullopt;
    return std::string(item->data->begin(), item->data->end());
  }

  std::filesystem::path dir_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> backend_;
};

// The pair is a P-256 key whose public half is d·G in X9.63 form, with Y the smaller of Y and p - Y.
void expectWellFormed(const PairingService::DeviceKeypair& pair) {
  // Base64 turns each started group of 3 bytes into 4 characters: 65 bytes make 22 groups, so 88;
  // 32 bytes make 11 groups, so 44. A failed ASSERT leaves this helper but not the calling test.
  ASSERT_EQ(pair.publicKeyBase64.size(), 88u);
  ASSERT_EQ(pair.privateKeyBase64.size(), 44u);
  const auto publicBytes = crypto::base64_decode(pair.publicKeyBase64);
  const auto privateBytes = crypto::base64_decode(pair.privateKeyBase64);
  ASSERT_TRUE(publicBytes && privateBytes);
  ASSERT_EQ(publicBytes->size(), 65u);
  // 0x04 marks an uncompressed point: the marker, 32 bytes of X and 32 bytes of Y give the 65.
  EXPECT_EQ((*publicBytes)[0], 0x04);
  ASSERT_TRUE(crypto::P256PublicKey::from_x963(*publicBytes).ok());
  auto key = crypto::P256PrivateKey::from_raw(*privateBytes);
  ASSERT_TRUE(key.ok());
  // The public half is derived again from the private scalar, so two halves that are each valid
  // but do not belong together fail here. This form of std::equal takes the second range to be at
  // least as long as the first.
  EXPECT_TRUE(std::equal(publicBytes->begin(), publicBytes->end(), key->public_key().x963().begin()));
  // (p - 1) / 2 of P-256, big-endian: Y no larger than this is the smaller of Y and p - Y.
  const std::array<std::uint8_t, 32> halfP = {0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Y starts at offset 33, after the marker and X. Both numbers are big-endian and 32 bytes long,
  // so comparing them byte by byte orders them by value. The comparison is strict, hence the
  // separate test for equality. As p is odd, exactly one of Y and p - Y passes.
  EXPECT_TRUE(std::lexicographical_compare(publicBytes->begin() + 33, publicBytes->end(), halfP.begin(),
                                           halfP.end()) ||
              std::equal(publicBytes->begin() + 33, publicBytes->end(), halfP.begin()));
}

TEST_F(DeviceKeypairTest, MakesStoresThenLoadsWithoutWriting) {
  // About half of all P-256 keys have the smaller Y by chance, so a single round would prove
  // little: ordinary keys would get through twelve rounds once in 4096 runs. Each round takes a
  // new device id and so starts without an item.
  for (int i = 0; i < 12; ++i) {
    const std::string deviceId = "MAC-" + std::to_string(i);
    backend_->resetCounters();
    const auto first = PairingService::generateOrLoadDeviceKeypair(deviceId);
    EXPECT_EQ(first.deviceId, deviceId);
    expectWellFormed(first);
    EXPECT_EQ(writes(), 1u);
    // The stored text is the very text returned, so a later load can give back an equal pair
    // without encoding anything again.
    EXPECT_EQ(storedKey(deviceId), first.privateKeyBase64);

    backend_->resetCounters();
    // The comparison covers the device id and both key texts. This load may be answered from the
    // helper's memory, which is why the next one follows a new configure().
    EXPECT_EQ(PairingService::generateOrLoadDeviceKeypair(deviceId), first);
    // A fresh process reads the keychain itself, and still writes nothing.
    KeychainHelper::configure(backend_, *settings_);
    EXPECT_EQ(PairingService::generateOrLoadDeviceKeypair(deviceId), first);
    // Covers both loads above, since the counters were last reset before the first of them.
    EXPECT_EQ(writes(), 0u);
  }
  EXPECT_NE(PairingService::generateOrLoadDeviceKeypair("A"), PairingService::generateOrLoadDeviceKeypair("B"));
}

TEST_F(DeviceKeypairTest, KeepsAValidStoredKeyAndItsText) {
  // generate() does not ask for a compact representable point, so Y may be the larger one here. A
  // stored key is kept all the same, and for that reason expectWellFormed is not applied to it.
  auto key = crypto::P256PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  const std::string text = crypto::base64_encode(key->raw());
  KeychainHelper::saveDeviceKey(text, "MAC");
  // Resetting after the preparing save leaves the count below to generateOrLoadDeviceKeypair
  // alone.
  backend_->resetCounters();
  const auto pair = PairingService::generateOrLoadDeviceKeypair("MAC");
  EXPECT_EQ(pair.privateKeyBase64, text);
  EXPECT_EQ(pair.publicKeyBase64, crypto::base64_encode(key->public_key().x963()));
  EXPECT_EQ(writes(), 0u);
}

TEST_F(DeviceKeypairTest, ReplacesUnusableItems) {
  // 32 bytes of 0x11 are a usable scalar, so the unpadded case below can be refused for its text
  // alone.
  const std::vector<std::uint8_t> valid(32, 0x11);
  // The items are raw bytes and not strings, because one of them is no text at all. The lambdas
  // run on the spot to encode their scalars.
  const struct {
    const char* what;
    std::vector<std::uint8_t> item;
  } cases[] = {
      {"not base64", {'n', 'o', 't', ' ', 'b', 'a', 's', 'e', '6', '4', '!'}},
      {"31 bytes", [] {
         // 31 bytes also encode to 44 characters, ending in "==" where 32 bytes end in "=", so the
         // text's length does not give the fault away; the decoded length does.
         const std::string t = crypto::base64_encode(std::vector<std::uint8_t>(31, 0x11));
         return std::vector<std::uint8_t>(t.begin(), t.end());
       }()},
      {"zero scalar", [] {
         // A private scalar must lie between 1 and the group order less one, so zero is refused
         // although its length is right.
         const std::string t = crypto::base64_encode(std::vector<std::uint8_t>(32, 0));
         return std::vector<std::uint8_t>(t.begin(), t.end());
       }()},
      {"scalar above the order", [] {
         // 32 bytes of 0xff are 2^256 - 1, more than the order of P-256.
         const std::string t = crypto::base64_encode(std::vector<std::uint8_t>(32, 0xff));
         return std::vector<std::uint8_t>(t.begin(), t.end());
       }()},
      {"unpadded base64", [&] {
         std::string t = crypto::base64_encode(valid);
         // Drops the one "=" and leaves 43 characters. The URL-safe decoder would take them, but
         // the stored key is read as standard base64, which needs the padding.
         t.pop_back();
         return std::vector<std::uint8_t>(t.begin(), t.end());
       }()},
      {"not UTF-8", {0xff, 0xfe, 0x00, 0x41}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    KeychainHelper::configure(backend_, *settings_);  // nothing cached
    // Overwrites the good key that the previous round left under the same account; without this
    // the next case would find a usable item.
    KeychainHelper::saveData(c.item, "device-key-MAC");
    backend_->resetCounters();
    const auto pair = PairingService::generateOrLoadDeviceKeypair("MAC");
    expectWellFormed(pair);
    // Asks for some write and not for exactly one, since replacing an item may take the helper
    // more than one backend call.
    EXPECT_GT(writes(), 0u) << c.what;
    EXPECT_EQ(storedKey("MAC"), pair.privateKeyBase64) << c.what;
    // A second call must find the replacement usable; a key made anew on each call would differ.
    EXPECT_EQ(PairingService::generateOrLoadDeviceKeypair("MAC"), pair) << c.what;
  }
}

TEST_F(DeviceKeypairTest, AFailingSaveThrowsAndKeepsTheItem) {
  // The text has spaces and is no base64, so loading succeeds but yields no key, and the call goes
  // on to the save that is to fail.
  KeychainHelper::saveDeviceKey("not a key", "MAC");
  KeychainHelper::configure(backend_, *settings_);
  // Both ways of writing fail, so the outcome does not depend on which one the save tries. Reads
  // still work.
  for (auto operation : {InMemoryKeychainBackend::Operation::add, InMemoryKeychainBackend::Operation::update}) {
    backend_->fail(operation, std::string("device-key-MAC"), kKeychainServiceFailure);
  }
  EXPECT_THROW(PairingService::generateOrLoadDeviceKeypair("MAC"), KeychainError);
  // The new key is made before the save, but it must not reach the caller or displace the old item
  // when the save fails.
  EXPECT_EQ(storedKey("MAC"), "not a key");

  // A locked keychain reads as no key, and the new one cannot be saved either.
  backend_->clearFailures();
  // The injected failures were cleared first, so the error below comes from the lock.
  backend_->setLocked(true);
  // A try block in place of EXPECT_THROW, because the error's kind is checked too. The failed load
  // is swallowed inside storedKeypair, so the error that arrives here is the one from the save.
  try {
    PairingService::generateOrLoadDeviceKeypair("OTHER");
    ADD_FAILURE() << "a locked keychain gave a key pair";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.kind(), KeychainError::Kind::unhandledError);
  }
}

// What is encoded depends on where a value stands. In the path ";" and "%" become "%3B" and "%25"
// while "&", "=" and "+" stay. In the fragment "&", "=" and "+" would be taken for separators or a
// space, so they become "%26", "%3D" and "%2B", and ";" stays.
TEST(PairingLinkBuilder, BothForms) {
  const std::optional<std::string> none;
  const struct {
    std::string base, code;
    // Absent and empty differ: no token leaves out "t" altogether, while an empty one gives "#t=".
    std::optional<std::string> token, secret;
    std::string link;
  } cases[] = {
      {"https://link.pandrel.example", "AB12", "tok", "sec", "https://link.pandrel.example/p/AB12#t=tok&s=sec"},
      {"https://link.pandrel.example/", "AB12", "tok", "sec", "https://link.pandrel.example/p/AB12#t=tok&s=sec"},
      {"https://link.pandrel.example///", "AB12", none, none, "https://link.pandrel.example/p/AB12"},
      {"https://link.pandrel.example", "AB 12", none, none, "https://link.pandrel.example/p/AB%2012"},
      {"https://link.pandrel.example", "AB12", "a+b", none, "https://link.pandrel.example/p/AB12#t=a%2Bb"},
      {"https://link.pandrel.example", "AB12", none, "s-_", "https://link.pandrel.example/p/AB12#s=s-_"},
      {"https://link.pandrel.example", "AB12", "", none, "https://link.pandrel.example/p/AB12#t="},
      {"https://link.pandrel.example", "a:@!$&'()*+,=;%", "&=?#+ ;", none,
       "https://link.pandrel.example/p/a:@!$&'()*+,=%3B%25#t=%26%3D%3F%23%2B%20;"},
      // Bases that are no URL, or of another scheme, take the web form as they stand.
      {"/link.example/", "X", none, none, "link.example/p/X"},
      {"not a url", "X", "t", none, "not a url/p/X#t=t"},
      {"", "X", none, none, "/p/X"},
      {"pandrelx://pair", "X", none, none, "pandrelx://pair/p/X"},
      // The product's scheme: query items on a URL of its own.
      {"pandrel://pair", "AB12", "tok", "sec", "pandrel://pair?c=AB12&t=tok&s=sec"},
      {"PANDREL://pair", "AB12", none, none, "pandrel://pair?c=AB12"},
      {"Pandrel://PAIR:99/path?q=1#f", "AB12", none, "s", "pandrel://PAIR?c=AB12&s=s"},
      {"pandrel:pair", "AB12", "t", none, "pandrel://pair?c=AB12&t=t"},
      {"pandrel://other", "AB 12", "a+b&c", none, "pandrel://other?c=AB%2012&t=a%2Bb%26c"},
      {"pandrel://[::1]", "X", none, none, "pandrel://[::1]?c=X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairingService::buildPairingURL(c.base, c.code, c.token, c.secret), c.link) << c.base << " " << c.code;
  }
}

TEST(PairingLinkBuilder, BuiltLinksReadBackInBothForms) {
  for (int i = 0; i < 20; ++i) {
    const std::string secret = PairingService::generatePairingSecret();
    // 32 characters of a fresh secret serve as the token, so token and secret differ and a mix-up
    // of the two shows.
    const std::string token = PairingService::generatePairingSecret().substr(0, 32);
    const std::string code = "K" + std::to_string(i) + "-Z_";
    // The second base has a port and a trailing "/", so trimming is covered as well as both forms
    // of link.
    for (const std::string base : {"https://link.pandrel.example", "http://127.0.0.1:8080/", "pandrel://pair"}) {
      const std::string link = PairingService::buildPairingURL(base, code, token, secret);
      EXPECT_EQ(parse(link), (PairingLink{code, token, secret})) << link;
      // Without a token the secret is the first item of the fragment, and it must still be read by
      // its name and not by its position.
      EXPECT_EQ(parse(PairingService::buildPairingURL(base, code, std::nullopt, secret)),
                (PairingLink{code, std::nullopt, secret}));
      // With neither value the web link has no fragment, and both must come back as absent, not as
      // empty strings.
      EXPECT_EQ(parse(PairingService::buildPairingURL(base, code, std::nullopt, std::nullopt)),
                (PairingLink{code, std::nullopt, std::nullopt}));
    }
  }
  // Values outside the URL-safe alphabet come back too.
  for (const std::string base : {"https://link.pandrel.example", "pandrel://pair"}) {
    // These values hold the characters that structure a link: an unencoded "&" would end the token
    // early and a "#" would start a fragment. The code "A B%" travels as "A%20B%25".
    const std::string link = PairingService::buildPairingURL(base, "A B%", "t+&=?#k", "s /:@;");
    EXPECT_EQ(parse(link), (PairingLink{"A B%", "t+&=?#k", "s /:@;"})) << link;
  }
}

// Two sets of rules apply. In the product's scheme with host "pair", in any case, the query gives
// the code and the path is used when the query has no code item. Other links follow the web rules:
// the code comes from a path of exactly "/p/CODE", and a code in the query is ignored.
TEST(PairingLinkReader, CasesOfTheLinkFormat) {
  const std::optional<std::string> none;
  const struct {
    std::string link;
    std::optional<PairingLink> expected;
  } cases[] = {
      {"pandrel://pair?c=AB12&t=tok&s=sec", PairingLink{"AB12", "tok", "sec"}},
      {"pandrel://PaIr?code=AB12&t=tok", PairingLink{"AB12", "tok", none}},
      {"pandrel://pair/p/PATH1?t=tok", PairingLink{"PATH1", "tok", none}},
      {"pandrel://pair/p/PATH1?c=&t=tok", std::nullopt},  // an empty "c" decides, even with a path code
      {"pandrel://pair/p/PATH1?c=Q1", PairingLink{"Q1", none, none}},
      {"pandrel://pair?c", std::nullopt},                 // "c" without a value gives none
      {"pandrel://pair?C=AB12", std::nullopt},            // names match exactly
      {"https://link.pandrel.example/p/AB12#t=tok&s=sec", PairingLink{"AB12", "tok", "sec"}},
      {"https://link.pandrel.example/p/AB12?t=q&s=qs#t=f", PairingLink{"AB12", "f", "qs"}},
      {"https://link.pandrel.example/p/AB12?s=only", PairingLink{"AB12", none, "only"}},
      {"https://link.pandrel.example/P/AB12#t=tok", std::nullopt},
      {"https://link.pandrel.example/p", std::nullopt},
      {"https://link.pandrel.example/p/", std::nullopt},
      {"https://link.pandrel.example/?c=AB12", std::nullopt},
      {"https://link.pandrel.example/x/p/AB12", std::nullopt},
      {"pandrel://other/p/AB12#t=tok", PairingLink{"AB12", "tok", none}},  // web rules
      {"pandrel://other?c=AB12", std::nullopt},
  };
  // Token and secret are looked up separately, fragment before query: "?t=q&s=qs#t=f" gives the
  // token "f" from the fragment and the secret "qs" from the query.
  for (const auto& c : cases) EXPECT_EQ(parse(c.link), c.expected) << c.link;
}

}  // namespace
}  // namespace pandrel::account
