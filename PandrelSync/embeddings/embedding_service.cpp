/*
 * Runs a text through the tokenizer, packs the ids and mask as a batch of one row, hands that to
 * the model and copies the first row of its output into a plain vector. The mask's element type is
 * settled once, at construction, and reused for each call. Packing, reading the output and
 * quantizing are static and touch no instance, so they can be used without a model.
 */
#include "embeddings/embedding_service.h"

#include <algorithm>
#include <cmath>

namespace pandrel::embeddings {
namespace {

constexpr std::uint16_t kHalfOne = 0x3C00;  // 1.0 in IEEE half precision

}  // namespace

EmbeddingError::EmbeddingError(Kind kind)
    : std::runtime_error("Embedding model output did not include an embeddings multi-array."), kind_(kind) {}

// The mask type is read through model_, so model_ must be initialised first and must not be null.
// Members initialise in the order the class declares them, so moving model_ below
// attentionMaskType_ there would dereference an unset pointer.
EmbeddingService::EmbeddingService(std::unique_ptr<EmbeddingModel> model, const std::filesystem::path& vocabURL)
    : model_(std::move(model)),
      attentionMaskType_(attentionMaskType(*model_)),
      tokenizer_(vocabURL, EmbeddingConfig::maxSequenceLength) {}

MultiArrayDataType EmbeddingService::attentionMaskType(const EmbeddingModel& model) {
  const auto declared = model.declaredInputType("attention_mask");
  // An input with no declared type compares unequal to float16, so it gets int32, as does a
  // declared float32.
  return declared == MultiArrayDataType::float16 ? MultiArrayDataType::float16 : MultiArrayDataType::int32;
}

FeatureProvider EmbeddingService::inputFeatures(const std::vector<TokenRow>& rows, std::int64_t sequenceLength,
                                                MultiArrayDataType attentionMaskType) {
  const auto length = static_cast<std::size_t>(sequenceLength);
  std::vector<std::int32_t> ids;
  ids.reserve(rows.size() * length);
  for (const TokenRow& row : rows) {
    // Rows are laid end to end with no separators, so one short row would shift all later ones.
    // Checking the mask here too covers both branches below.
    if (row.inputIds.size() != length || row.attentionMask.size() != length) {
      throw std::invalid_argument("every token row must hold the sequence length");
    }
    ids.insert(ids.end(), row.inputIds.begin(), row.inputIds.end());
  }
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(rows.size()), sequenceLength};
  FeatureProvider features;
  features["input_ids"] = MultiArray::contiguous(MultiArrayDataType::int32, shape, std::move(ids));
  if (attentionMaskType == MultiArrayDataType::float16) {
    std::vector<std::uint16_t> mask;
    mask.reserve(rows.size() * length);
    for (const TokenRow& row : rows) {
      // Half floats travel as raw 16-bit patterns: any non-zero mask entry becomes 1.0, whereas
      // the int32 branch passes entries on unchanged.
      for (const std::int32_t value : row.attentionMask) mask.push_back(value != 0 ? kHalfOne : 0);
    }
    features["attention_mask"] = MultiArray::contiguous(MultiArrayDataType::float16, shape, std::move(mask));
  } else {
    std::vector<std::int32_t> mask;
    mask.reserve(rows.size() * length);
    for (const TokenRow& row : rows) mask.insert(mask.end(), row.attentionMask.begin(), row.attentionMask.end());
    features["attention_mask"] = MultiArray::contiguous(MultiArrayDataType::int32, shape, std::move(mask));
  }
  return features;
}

std::vector<std::vector<float>> EmbeddingService::embeddings(const FeatureProvider& output) {
  const auto found = output.find("embeddings");
  if (found == output.end() || !found->second) throw EmbeddingError(EmbeddingError::Kind::invalidOutput);
  const MultiArray& array = *found->second;
  const std::size_t rank = array.shape.size();
  // The type check makes the cast to float below valid, and the rank checks make shape[0],
  // strides[0] and back() exist.
  if (array.dataType != MultiArrayDataType::float32 || (rank != 1 && rank != 2) || array.strides.size() != rank ||
      array.data == nullptr) {
    throw EmbeddingError(EmbeddingError::Kind::invalidOutput);
  }
  const std::int64_t rows = rank == 2 ? array.shape[0] : 1;
  const std::int64_t rowStride = rank == 2 ? array.strides[0] : 0;
  const std::int64_t columns = array.shape.back();
  const std::int64_t columnStride = array.strides.back();
  const auto* base = static_cast<const float*>(array.data);
  std::vector<std::vector<float>> vectors;
  // A negative extent would become a huge size_t in reserve; clamped to 0 it yields no rows, since
  // the loop doesn't run either.
  vectors.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
  for (std::int64_t i = 0; i < rows; ++i) {
    std::vector<float> vector;
    vector.reserve(static_cast<std::size_t>(std::max<std::int64_t>(columns, 0)));
    // Strides count floats, not bytes. With strides {1, 2}, row 1 column 2 is base[1 * 1 + 2 * 2],
    // the sixth value.
    for (std::int64_t j = 0; j < columns; ++j) vector.push_back(base[i * rowStride + j * columnStride]);
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

std::vector<float> EmbeddingService::embed(std::string_view text) const {
  const EncodedText encoded = tokenizer_.encode(text);
  const auto length = static_cast<std::int64_t>(encoded.inputIds.size());
  const FeatureProvider inputs =
      inputFeatures({TokenRow{encoded.inputIds, encoded.attentionMask}}, length, attentionMaskType_);
  std::vector<std::vector<float>> vectors = embeddings(model_->predict(inputs));
  // A [0, n] array passes the checks in embeddings() and gives an empty list, on which front()
  // would be undefined.
  if (vectors.empty()) throw EmbeddingError(EmbeddingError::Kind::invalidOutput);
  return std::move(vectors.front());
}

std::vector<std::int8_t> EmbeddingService::quantize(const std::vector<float>& vector) {
  std::vector<std::int8_t> bytes;
  bytes.reserve(vector.size());
  for (const float x : vector) {
    // NaN fails `x < 1` and saturates like a large value.
    const float v = x < 1.0f ? std::max(x, -1.0f) * 127.0f : 127.0f;
    // Clamping keeps v within -127 to 127, so the cast can't overflow and -128 is not produced.
    // Truncation goes toward zero: -0.5 gives -63.5, then -63.
    bytes.push_back(static_cast<std::int8_t>(std::trunc(v)));
  }
  return bytes;
}

}  // namespace pandrel::embeddings
