// What the generator writes for nested types, oneofs, maps, doubles, server streaming and
// awkward names, checked through the code it generated from testdata/generatortest.proto.

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "generatortest.pandrel.h"

namespace {

using pandrel::rpc::CallOptions;
using pandrel::rpc::StreamType;

// The generated names, checked at compile time.
static_assert(std::is_same_v<Pandrel_Generatortest_V1_Trigger, pandrel::generatortest::v1::Trigger>);
// protobuf flattens a nested message to Outer_Inner and adds a member alias; the generated alias
// must reach the same type through it.
static_assert(std::is_same_v<Pandrel_Generatortest_V1_Trigger::Keywords, pandrel::generatortest::v1::Trigger_Keywords>);
static_assert(std::is_same_v<Pandrel_Generatortest_V1_AiconfigServiceClient,
                             pandrel::generatortest::v1::AIConfigServiceClient>);
static_assert(std::is_base_of_v<Pandrel_Generatortest_V1_AiconfigServiceClientInterface,
                                Pandrel_Generatortest_V1_AiconfigServiceClient>);

class StreamOnlyClient final : public pandrel::rpc::ProtocolClientInterface {
 public:
  class Stream final : public pandrel::rpc::RawServerStream {
   public:
    explicit Stream(StreamOnlyClient& owner) : owner_(owner) {}
    void send(const google::protobuf::Message& request) override { owner_.sent = request.SerializeAsString(); }
    // The first two calls see counts 0 and 1 and deliver a message; the third reports completion
    // with code ok.
    pandrel::rpc::StreamStep next(google::protobuf::Message& response) override {
      pandrel::rpc::StreamStep step;
      if (count_++ < 2) {
        step.kind = pandrel::rpc::StreamStep::Kind::message;
        // 0x09 is field 1 with wire type 1, a 64-bit value (9 = 1 * 8 + 1), and the next eight
        // bytes are the little-endian double 1.0. The length 9 is given because the zeros would
        // otherwise end the string early.
        response.ParseFromString(std::string("\x09\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));  // value 1.0
        return step;
      }
      step.kind = pandrel::rpc::StreamStep::Kind::complete;
      step.code = pandrel::rpc::Code::ok;
      return step;
    }

   private:
    StreamOnlyClient& owner_;
    int count_ = 0;
  };

  pandrel::rpc::UnaryOutcome unary(std::string_view path, pandrel::rpc::IdempotencyLevel,
                                   const google::protobuf::Message&, google::protobuf::Message&,
                                   const CallOptions&) override {
    paths.emplace_back(path);
    // The default outcome is enough, because the test ignores what the unary calls return and
    // looks only at their paths.
    return {};
  }
  std::unique_ptr<pandrel::rpc::RawServerStream> serverStream(std::string_view path, const CallOptions& options) override {
    paths.emplace_back(path);
    streamHeaders = options.headers;
    return std::make_unique<Stream>(*this);
  }

  std::vector<std::string> paths;
  pandrel::rpc::Headers streamHeaders;
  std::string sent;
};

TEST(GeneratorOutput, ClientMethodsPathsAndDescriptors) {
  using Client = Pandrel_Generatortest_V1_AiconfigServiceClient;
  // The test keeps its own reference to read what the client recorded after the calls.
  auto rpc = std::make_shared<StreamOnlyClient>();
  const Client client(rpc);

  (void)client.getConfig(Pandrel_Generatortest_V1_Trigger());
  (void)client.delete_(Pandrel_Generatortest_V1_Trigger::Keywords());
  CallOptions options;
  options.headers = {{"x-a", {"1"}}};
  auto stream = client.watch(options);
  Pandrel_Generatortest_V1_Trigger request;
  request.set_phrase("hi");
  stream.send(request);
  int messages = 0;
  // The loop ends when receive returns nothing. A result can hold something other than a message,
  // so only readings are counted.
  while (auto result = stream.receive()) {
    if (auto* reading = std::get_if<Pandrel_Generatortest_V1_Reading>(&result->value)) {
      EXPECT_EQ(reading->value(), 1.0);
      ++messages;
    }
  }
  EXPECT_EQ(messages, 2);
  EXPECT_EQ(rpc->sent, request.SerializeAsString());
  EXPECT_EQ(rpc->streamHeaders, options.headers);
  EXPECT_EQ(rpc->paths, (std::vector<std::string>{"/pandrel.generatortest.v1.AIConfigService/GetConfig",
                                                  "/pandrel.generatortest.v1.AIConfigService/Delete",
                                                  "/pandrel.generatortest.v1.AIConfigService/Watch"}));

  EXPECT_EQ(Client::serviceName, "pandrel.generatortest.v1.AIConfigService");
  // The method gets a trailing underscore because delete is a C++ keyword, but the descriptor and
  // the path keep the RPC's own name.
  EXPECT_EQ(Client::Metadata::Methods::delete_.name, "Delete");
  EXPECT_EQ(Client::Metadata::Methods::getConfig.type, StreamType::unary);
  EXPECT_EQ(Client::Metadata::Methods::watch.type, StreamType::serverStreaming);
}

TEST(GeneratorOutput, NestedTypesOneofsAndEnumCases) {
  using Trigger = Pandrel_Generatortest_V1_Trigger;
  Trigger a;
  a.mutable_keywords();  // an empty message member is still a set member
  Trigger b;
  EXPECT_NE(a, b);
  // Even an empty string selects the phrase member, so `a` and `b` now differ in which member is
  // set, not in any content.
  b.set_phrase("");
  EXPECT_NE(a, b) << "different members of one oneof";
  b.mutable_keywords();
  EXPECT_EQ(a, b) << "setting a member replaces the other";
  // 0x0a is field 1 with wire type 2 (10 = 1 * 8 + 2) and the zero is its length: the empty
  // message is still written.
  EXPECT_EQ(a.SerializeAsString(), std::string("\x0a\x00", 2));

  Trigger::Keywords words;
  words.add_words("x");
  Trigger::Keywords same;
  same.add_words("x");
  EXPECT_EQ(words, same);
  // Equal messages must hash alike, or a hashed container would fail to find them.
  EXPECT_EQ(std::hash<Trigger::Keywords>{}(words), std::hash<Trigger::Keywords>{}(same));

  // ASSERT stops the test here on a wrong size, before the next line indexes the second case.
  ASSERT_EQ(pandrel::generatortest::v1::Trigger_Scope_allCases.size(), 2U);
  EXPECT_EQ(pandrel::generatortest::v1::Trigger_Scope_allCases[1], Trigger::SCOPE_SELF);

  Trigger scoped;
  scoped.set_scope(Trigger::SCOPE_UNSPECIFIED);
  // 0x18 is field 3 as a varint (24 = 3 * 8 + 0), followed by the value 0.
  EXPECT_EQ(scoped.SerializeAsString(), std::string("\x18\x00", 2)) << "a set enum member is written at 0";
}

TEST(GeneratorOutput, DoublesCompareNumerically) {
  using Reading = Pandrel_Generatortest_V1_Reading;
  Reading positive;
  positive.set_value(0.0);
  Reading negative;
  negative.set_value(-0.0);
  // The two zeros have different bytes yet compare equal, so neither equality nor the hash can be
  // built on the serialized form or the raw bits of a double.
  EXPECT_NE(positive.SerializeAsString(), negative.SerializeAsString()) << "-0.0 is written, +0.0 is not";
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(std::hash<Reading>{}(positive), std::hash<Reading>{}(negative));

  Reading limitZero;
  limitZero.set_limit(0.0);
  Reading limitNegativeZero;
  limitNegativeZero.set_limit(-0.0);
  EXPECT_EQ(limitZero, limitNegativeZero);
  // `limit` tracks presence, so equality must check whether it is set as well as its value.
  EXPECT_NE(limitZero, Reading()) << "a present optional zero differs from an absent one";
  EXPECT_EQ(std::hash<Reading>{}(limitZero), std::hash<Reading>{}(limitNegativeZero));

  Reading nan;
  nan.add_history(std::nan(""));
  // Comparing the object with itself also rules out a shortcut that returns true for equal
  // addresses.
  EXPECT_NE(nan, nan) << "NaN equals nothing, itself included";
}

}  // namespace

namespace {

TEST(GeneratorOutput, TextOfACanonicalTextPackageComparesAsUnicode) {
  using Keywords = Pandrel_Generatortest_V1_Trigger::Keywords;
  Keywords precomposed;
  precomposed.add_words("caf\xc3\xa9");  // "café" with U+00E9
  Keywords decomposed;
  decomposed.add_words("cafe\xcc\x81");  // "café" with e + U+0301
  // The same visible word takes 5 bytes in one form and 6 in the other, so a byte comparison sees
  // two texts.
  EXPECT_NE(precomposed.SerializeAsString(), decomposed.SerializeAsString());
  EXPECT_EQ(precomposed, decomposed);
  EXPECT_EQ(std::hash<Keywords>{}(precomposed), std::hash<Keywords>{}(decomposed));
  EXPECT_FALSE(pandrel::schema::messagesEqual(precomposed, decomposed)) << "byte equality stays the default";

  Keywords other;
  other.add_words("cafe");
  // The accent still counts: only equivalent spellings are equal, not texts that share their base
  // letters.
  EXPECT_NE(precomposed, other);
  Keywords invalid;
  invalid.add_words("\xff");
  Keywords replacement;
  replacement.add_words("\xef\xbf\xbd");  // U+FFFD, what a lenient decoder would read "\xff" as
  EXPECT_NE(invalid, replacement) << "bytes that are not UTF-8 compare as bytes";
}

}  // namespace
