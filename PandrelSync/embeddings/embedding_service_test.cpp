/*
 * Drives the embedding service with a scripted model and a real tokenizer over a five-line
 * vocabulary written to a temporary directory. Each model-backed test picks the declared mask type
 * and the output, calls embed, then looks at the vector returned and at the inputs the model
 * recorded. The static helpers for packing, reading and quantizing are also called directly with
 * small hand-made values.
 */
#include "embeddings/embedding_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "embeddings/embedding_query_worker.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::embeddings {
namespace {

using Type = MultiArrayDataType;

// A model that declares what the test says, records the inputs it gets and answers with a fixed output.
class ScriptedModel final : public EmbeddingModel {
 public:
  std::optional<Type> maskType;
  FeatureProvider output;
  // Mutable because predict is const. It holds the inputs of the latest call only and is empty
  // until embed has run.
  mutable FeatureProvider received;

  std::optional<Type> declaredInputType(const std::string& name) const override {
    return name == "attention_mask" ? maskType : std::nullopt;
  }
  FeatureProvider predict(const FeatureProvider& inputs) const override {
    received = inputs;
    return output;
  }
};

class EmbeddingServiceTest : public ::testing::Test {
 protected:
  // A token's id is its line position from 0: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, hello 4. The id
  // checks below depend on this order. The temporary stream closes at the end of the statement, so
  // the file is complete before a service reads it.
  void SetUp() override { std::ofstream(vocab_, std::ios::binary) << "[PAD]\n[UNK]\n[CLS]\n[SEP]\nhello\n"; }

  // The raw pointer is taken before the move and stays good afterwards, because moving a
  // unique_ptr leaves the model at the same address. The service owns the model, so the pointer
  // must not be used once the returned pair is gone.
  std::pair<EmbeddingService, ScriptedModel*> service(std::optional<Type> maskType, FeatureProvider output) {
    auto model = std::make_unique<ScriptedModel>();
    model->maskType = maskType;
    model->output = std::move(output);
    ScriptedModel* raw = model.get();
    return {EmbeddingService(std::move(model), vocab_), raw};
  }

  // Must stay above vocab_, whose initialiser uses it.
  fixtures::TempDir dir_;
  std::filesystem::path vocab_ = dir_ / "vocab.txt";
};

// A well-formed rank 1 output for tests that look at the inputs; of the result they check just the
// length.
FeatureProvider vector384() {
  return {{"embeddings", MultiArray::contiguous(Type::float32, {384}, std::vector<float>(384, 0.25f))}};
}

// Only a declared float16 reaches the model as float16; the other declarations, and none at all,
// must send int32.
TEST_F(EmbeddingServiceTest, MaskFollowsTheDeclaredType) {
  struct Case {
    std::optional<Type> declared;
    Type sent;
  };
  for (const Case& c : std::vector<Case>{{Type::float16, Type::float16},
                                         {Type::int32, Type::int32},
                                         {Type::float32, Type::int32},
                                         {Type::other, Type::int32},
                                         {std::nullopt, Type::int32}}) {
    // A new service for each case, since the mask type is read in the constructor.
    auto [svc, model] = service(c.declared, vector384());
    EXPECT_EQ(svc.attentionMaskType(), c.sent);
    EXPECT_EQ(svc.embed("hello").size(), 384u);
    // These references are valid only after embed has filled the recorded inputs; before that,
    // at() would throw.
    const MultiArray& ids = *model->received.at("input_ids");
    const MultiArray& mask = *model->received.at("attention_mask");
    EXPECT_EQ(ids.dataType, Type::int32);
    EXPECT_EQ(ids.shape, (std::vector<std::int64_t>{1, 128}));
    EXPECT_EQ(mask.dataType, c.sent);
    EXPECT_EQ(mask.shape, (std::vector<std::int64_t>{1, 128}));
    // [CLS] hello [SEP], then padding.
    const auto* idValues = static_cast<const std::int32_t*>(ids.data);
    EXPECT_EQ((std::vector<std::int32_t>(idValues, idValues + 4)), (std::vector<std::int32_t>{2, 4, 3, 0}));
    if (c.sent == Type::float16) {
      const auto* half = static_cast<const std::uint16_t*>(mask.data);
      EXPECT_EQ((std::vector<std::uint16_t>(half, half + 4)), (std::vector<std::uint16_t>{0x3C00, 0x3C00, 0x3C00, 0}));
    } else {
      const auto* ints = static_cast<const std::int32_t*>(mask.data);
      EXPECT_EQ((std::vector<std::int32_t>(ints, ints + 4)), (std::vector<std::int32_t>{1, 1, 1, 0}));
    }
  }
}

TEST_F(EmbeddingServiceTest, ReadsOnlyFloatVectorsOfRankOneOrTwo) {
  std::vector<float> values(384);
  // Each value equals its index, so finding 383 at position 383 shows the vector was read in order
  // to its end.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  struct Case {
    std::string what;
    FeatureProvider output;
    std::optional<std::size_t> length;  // none: invalidOutput
  };
  // Most refusals come from the checks in embeddings(). "no rows" is different: its type and rank
  // are accepted, the list of vectors comes back empty, and embed itself throws.
  std::vector<Case> cases = {
      {"[384]", {{"embeddings", MultiArray::contiguous(Type::float32, {384}, values)}}, 384},
      {"[1, 384]", {{"embeddings", MultiArray::contiguous(Type::float32, {1, 384}, values)}}, 384},
      {"[1, 128, 384]",
       {{"embeddings", MultiArray::contiguous(Type::float32, {1, 128, 384}, std::vector<float>(128 * 384))}},
       std::nullopt},
      {"float16", {{"embeddings", MultiArray::contiguous(Type::float16, {384}, std::vector<std::uint16_t>(384))}},
       std::nullopt},
      {"float64", {{"embeddings", MultiArray::contiguous(Type::float64, {384}, std::vector<double>(384))}}, std::nullopt},
      {"no embeddings", {{"pooled", MultiArray::contiguous(Type::float32, {384}, values)}}, std::nullopt},
      {"not a multi-array", {{"embeddings", std::nullopt}}, std::nullopt},
      {"no rows", {{"embeddings", MultiArray::contiguous(Type::float32, {0, 384}, std::vector<float>())}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto [svc, model] = service(std::nullopt, c.output);
    if (c.length) {
      const std::vector<float> vector = svc.embed("hello");
      ASSERT_EQ(vector.size(), *c.length) << c.what;
      EXPECT_EQ(vector[383], 383.0f) << c.what;
    } else {
      // Caught by hand rather than with EXPECT_THROW so that the kind and message can be checked;
      // a normal return is reported as a failure.
      try {
        svc.embed("hello");
        ADD_FAILURE() << c.what << " gave a vector";
      } catch (const EmbeddingError& error) {
        EXPECT_EQ(error.kind(), EmbeddingError::Kind::invalidOutput);
        EXPECT_STREQ(error.what(), "Embedding model output did not include an embeddings multi-array.");
      }
    }
  }

  // A transposed [3, 2] array, [2, 3] with strides {1, 2}: two rows read through the strides.
  MultiArray transposed = MultiArray::contiguous(Type::float32, {3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
  // Only the description changes, not the buffer. Element (i, j) now sits at i + 2j, so row 0
  // reads offsets 0, 2, 4 (1, 3, 5) and row 1 reads offsets 1, 3, 5 (2, 4, 6).
  transposed.shape = {2, 3};
  transposed.strides = {1, 2};
  EXPECT_EQ(EmbeddingService::embeddings({{"embeddings", transposed}}),
            (std::vector<std::vector<float>>{{1, 3, 5}, {2, 4, 6}}));
}

TEST_F(EmbeddingServiceTest, EmptyTextStillGivesOneVector) {
  auto [svc, model] = service(std::nullopt, vector384());
  EXPECT_EQ(svc.embed("").size(), 384u);
  // The cast to int32 holds because no mask type was declared.
  const auto* mask = static_cast<const std::int32_t*>(model->received.at("attention_mask")->data);
  // With no words, [CLS] and [SEP] still take positions 0 and 1, so index 2 is the first padding
  // entry.
  EXPECT_EQ(mask[1], 1);
  EXPECT_EQ(mask[2], 0);
}

// The tokenizer is built last, after the model has been taken over, so its error leaves the
// constructor with no service made.
TEST_F(EmbeddingServiceTest, ConstructionFailsWithTheTokenizersError) {
  auto model = std::make_unique<ScriptedModel>();
  EXPECT_THROW(EmbeddingService(std::move(model), dir_ / "missing.txt"), VocabularyReadError);
}

TEST(EmbeddingService, QuantizesToSignedBytes) {
  // The small value 0.004 scales to 0.508 and truncates to 0, where rounding would give 1. 2 and
  // -3 lie outside the range and saturate at 127 and -127.
  EXPECT_EQ(EmbeddingService::quantize({1.0f, -1.0f, 0.5f, -0.5f, 0.004f, 2.0f, -3.0f, std::nanf("")}),
            (std::vector<std::int8_t>{127, -127, 63, -63, 0, 127, -127, 127}));
  EXPECT_TRUE(EmbeddingService::quantize({}).empty());
}

TEST(EmbeddingService, InputRowsMustHoldTheSequenceLength) {
  // The ids have the right length and the mask is one short, so this passes only if the mask is
  // checked as well.
  EXPECT_THROW(EmbeddingService::inputFeatures({TokenRow{{1, 2}, {1}}}, 2, Type::int32), std::invalid_argument);
  const FeatureProvider two = EmbeddingService::inputFeatures({TokenRow{{1, 2}, {1, 0}}, TokenRow{{3, 4}, {1, 1}}}, 2,
                                                              Type::int32);
  const auto* ids = static_cast<const std::int32_t*>(two.at("input_ids")->data);
  // Two rows of two become one run of four, the second row straight after the first.
  EXPECT_EQ((std::vector<std::int32_t>(ids, ids + 4)), (std::vector<std::int32_t>{1, 2, 3, 4}));
}

TEST(MessageChunk, CombinesMessagesOnOneLine) {
  // The flag picks the label, true for [Me] and false for [Them], and a single space joins the
  // messages.
  EXPECT_EQ(MessageChunk::combinedText({{true, "hi"}, {false, "hey there"}}), "[Me]: hi [Them]: hey there");
  EXPECT_EQ(MessageChunk::combinedText({}), "");
}

}  // namespace
}  // namespace pandrel::embeddings
