/*
 * Runs the TorchScript runtime, the tokenizer and the embedding service together on tiny models
 * that are written to a temporary directory. The fixture writes a ten-word vocabulary before each
 * test, and each test saves the archives it needs and loads them through the public functions. The
 * cases cover how the mask's type follows the description, which output shapes and types are
 * accepted, how broken files are reported, and the service running behind the query worker.
 */
#include "embeddings/torch_embedding_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>

#include "embeddings/embedding_query_worker.h"
#include "embeddings/embedding_service.h"
#include "embeddings/torch_test_model.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::embeddings {
namespace {

constexpr int kDimension = 8;
const char kVocabulary[] = "[PAD]\n[UNK]\n[CLS]\n[SEP]\nhello\nworld\nhow\nare\nyou\n!\n";
// Must equal the number of lines in kVocabulary: ids run from 0 for [PAD] to 9 for "!", and the
// weight table needs a row for each.
constexpr int kVocabularySize = 10;

// A tiny sentence-embedding model: an embedding table over the test vocabulary and the mean of the
// rows the mask selects.
const char kMeanModel[] = R"(
def forward(self, input_ids, attention_mask):
    rows = torch.embedding(self.weight, input_ids.long())
    mask = attention_mask.float().unsqueeze(-1)
    summed = (rows * mask).sum(1)
    count = mask.sum(1).clamp(min=1.0)
    return {"embeddings": summed / count}
)";

// Gives the table's entries varied values, so that picking a wrong row or column shows up in the
// mean. Entry (4, 2) is sin(34 * 0.37). It is a plain function because TestWeights stores a
// function pointer.
float weightAt(int row, int column) { return std::sin(static_cast<float>(row * kDimension + column) * 0.37f); }

class TorchModelTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // test body opens it.
  void SetUp() override { std::ofstream(vocab_, std::ios::binary) << kVocabulary; }

  // Saving under a name already used replaces the earlier archive, which the loops below do on
  // each pass.
  std::filesystem::path save(const std::string& name, const std::string& source,
                             std::optional<std::string> description = std::nullopt, bool withWeights = false) {
    const auto path = dir_ / (name + ".pt");
    std::optional<test_models::TestWeights> weights;
    if (withWeights) weights = test_models::TestWeights{kVocabularySize, kDimension, weightAt};
    test_models::saveTestModel(path, source, description, weights);
    return path;
  }

  // The masked mean of the tokenizer's rows, in plain C++.
  std::vector<float> expectedMean(const EmbeddingService& service, const std::string& text) {
    const EncodedText encoded = service.tokenizer().encode(text);
    std::vector<double> sum(kDimension, 0.0);
    int count = 0;
    for (std::size_t i = 0; i < encoded.inputIds.size(); ++i) {
      if (encoded.attentionMask[i] == 0) continue;
      ++count;
      for (int j = 0; j < kDimension; ++j) sum[j] += weightAt(encoded.inputIds[i], j);
    }
    std::vector<float> mean;
    for (const double s : sum) mean.push_back(static_cast<float>(s / count));
    return mean;
  }

  // Declared before vocab_, whose initialiser uses it; members are initialised in declaration
  // order.
  fixtures::TempDir dir_;
  std::filesystem::path vocab_ = dir_ / "vocab.txt";
};

// Answers 1.0 first when the mask arrived in floating point (half precision), then the mask's values.
const char kMaskEcho[] = R"(
def forward(self, input_ids, attention_mask):
    half = 1.0 if attention_mask.is_floating_point() else 0.0
    return {"embeddings": torch.cat([torch.tensor([half]), attention_mask[0].float()])}
)";

// Only a declared "float16" gives a half-precision mask. An integer type, a type name the runtime
// does not know, an input left out and a missing description all give an integer mask.
TEST_F(TorchModelTest, MaskFollowsTheDescription) {
  struct Case {
    std::optional<std::string> description;
    bool half;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"inputs": {"input_ids": "int32", "attention_mask": "float16"}})", true},
           {R"({"inputs": {"attention_mask": "int32"}})", false},
           {R"({"inputs": {"attention_mask": "bfloat16"}})", false},
           {R"({"inputs": {"input_ids": "int32"}})", false},
           {std::nullopt, false},
       }) {
    const auto path = save("echo", kMaskEcho, c.description);
    EmbeddingService service(loadTorchScriptModel(path, ComputeUnits::cpuOnly), vocab_);
    const std::vector<float> echoed = service.embed("hello world");
    // One flag for the mask's type followed by 128 mask values.
    ASSERT_EQ(echoed.size(), 129u) << c.description.value_or("(none)");
    EXPECT_EQ(echoed[0], c.half ? 1.0f : 0.0f) << c.description.value_or("(none)");
    // "hello world" becomes [CLS] hello world [SEP], four ones, and the fifth place is padding.
    EXPECT_EQ((std::vector<float>(echoed.begin() + 1, echoed.begin() + 6)), (std::vector<float>{1, 1, 1, 1, 0}));
  }
}

TEST_F(TorchModelTest, OutputShapesAndTypes) {
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::vector<float>> expected;  // none: invalidOutput
  };
  const std::vector<Case> cases = {
      {"[384]", "torch.ones(384)", std::vector<float>(384, 1.0f)},
      {"[1, 384]", "torch.ones(1, 384)", std::vector<float>(384, 1.0f)},
      {"[1, 128, 384]", "torch.ones(1, 128, 384)", std::nullopt},
      {"float16", "torch.ones(384).half()", std::nullopt},
      {"float64", "torch.ones(384).double()", std::nullopt},
      // arange(6) as [3, 2], transposed: row 0 is 0, 2, 4 read through strides {1, 2}.
      {"transposed", "torch.arange(6).float().reshape(3, 2).t()", std::vector<float>{0, 2, 4}},
  };
  // Each body is an expression placed into a forward that ignores its inputs, so the output's
  // shape and type are the only things that vary.
  for (const Case& c : cases) {
    const std::string source = "def forward(self, input_ids, attention_mask):\n    return {\"embeddings\": " + c.body + "}\n";
    EmbeddingService service(loadTorchScriptModel(save("shape", source), ComputeUnits::cpuOnly), vocab_);
    if (c.expected) {
      EXPECT_EQ(service.embed("hello"), *c.expected) << c.what;
    } else {
      EXPECT_THROW(service.embed("hello"), EmbeddingError) << c.what;
    }
  }
  // A dictionary without the "embeddings" key must fail as an embedding error, not return an empty
  // vector.
  const auto other = save("other", "def forward(self, input_ids, attention_mask):\n    return {\"pooled\": torch.ones(3)}\n");
  EmbeddingService service(loadTorchScriptModel(other, ComputeUnits::cpuOnly), vocab_);
  EXPECT_THROW(service.embed("hello"), EmbeddingError);
}

TEST_F(TorchModelTest, BadFilesFailConstructionClearly) {
  const auto good = save("mean", kMeanModel, std::nullopt, true);
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A TorchScript archive is a zip file with its directory at the end, so the first half alone
  // cannot be opened.
  std::ofstream(dir_ / "truncated.pt", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(dir_ / "foreign.pt", std::ios::binary) << "this is not a model";
  for (const char* name : {"missing.pt", "truncated.pt", "foreign.pt"}) {
    EXPECT_THROW(loadTorchScriptModel(dir_ / name, ComputeUnits::cpuOnly), ModelLoadError) << name;
  }
  // Three ways to be malformed: not JSON at all, JSON that is not an object, and a type given as a
  // number.
  for (const char* description : {"{not json", "[1, 2]", R"({"inputs": {"attention_mask": 16}})"}) {
    const auto path = save("described", kMaskEcho, description);
    EXPECT_THROW(loadTorchScriptModel(path, ComputeUnits::cpuOnly), ModelLoadError) << description;
  }
  // The model here is good, so the error has to come from the vocabulary; it also shows that
  // asking for all compute units still loads.
  EXPECT_THROW(openEmbeddingService(good, dir_ / "no-vocab.txt", ComputeUnits::all), VocabularyReadError);
}

// The real service over a model and vocabulary made here, behind the query worker: three callers
// at once get two vectors and one busy answer, each vector the plain masked mean.
TEST_F(TorchModelTest, ServiceBehindTheWorkerEndToEnd) {
  const auto model = save("mean", kMeanModel, R"({"inputs": {"attention_mask": "int32"}})", true);
  std::unique_ptr<EmbeddingService> service = openEmbeddingService(model, vocab_, ComputeUnits::cpuOnly);
  // Empty text still encodes to [CLS] and [SEP], so the mean is over two rows and has the full
  // dimension.
  EXPECT_EQ(service->embed("").size(), static_cast<std::size_t>(kDimension));

  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by `mutex` and announced through `changed`.
  bool firstStarted = false;
  bool release = false;
  EmbeddingQueryWorker worker([&]() -> EmbeddingPredictor {
    return [&](const std::string& query) {
      {
        std::unique_lock lock(mutex);
        // The first query to arrive parks here and keeps the worker occupied until the test
        // releases it; later queries go straight to the service.
        if (!firstStarted) {
          firstStarted = true;
          changed.notify_all();
          changed.wait(lock, [&] { return release; });
        }
      }
      return service->embed(query);
    };
  });
  // Far enough off that the deadline should not decide the outcome, which leaves busy as the one
  // expected refusal.
  const auto deadline = runtime::Clock::system()->now() + std::chrono::minutes(5);
  auto call = [&](const std::string& text) -> std::optional<std::vector<float>> {
    try {
      return worker.embed(text, deadline);
    } catch (const EmbeddingWorkerError& error) {
      EXPECT_EQ(error.kind(), EmbeddingWorkerError::Kind::busy);
      return std::nullopt;
    }
  };
  auto first = std::async(std::launch::async, call, "Hello world!");
  {
    std::unique_lock lock(mutex);
    // The other two calls start only once the first is inside the predictor, otherwise they could
    // overtake it.
    changed.wait(lock, [&] { return firstStarted; });
  }
  std::promise<void> refused;
  std::atomic<bool> signalled{false};
  auto next = [&](const std::string& text) {
    auto answer = call(text);
    // Both callers pass here, and a second set_value would throw, so only the first to return
    // signals.
    if (!signalled.exchange(true)) refused.set_value();
    return answer;
  };
  auto second = std::async(std::launch::async, next, "how are you");
  auto third = std::async(std::launch::async, next, "you are");
  // While the first query is parked no other can be answered, so the first of these calls to
  // return is the refused one. Releasing earlier could let all three succeed.
  refused.get_future().wait();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();

  const auto a = first.get();
  const auto b = second.get();
  const auto c = third.get();
  ASSERT_TRUE(a);
  // Which of the two is refused depends on thread scheduling, so the test counts answers instead
  // of naming the loser.
  EXPECT_EQ(b.has_value() + c.has_value(), 1);
  // ASSERT_EQ needs a function returning void, which this lambda is.
  auto expectClose = [&](const std::vector<float>& actual, const std::string& text) {
    const std::vector<float> expected = expectedMean(*service, text);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_NEAR(actual[j], expected[j], 1e-6) << text << " " << j;
  };
  expectClose(*a, "Hello world!");
  if (b) expectClose(*b, "how are you");
  if (c) expectClose(*c, "you are");
}

}  // namespace
}  // namespace pandrel::embeddings
