// EmbeddingService: one text in, one sentence vector of 32-bit floats out, through a model that
// meets this contract:
//   input  "input_ids"       int32                             [batch, sequence]
//   input  "attention_mask"  int32, or float16 when declared   [batch, sequence]
//   output "embeddings"      float32                           [dimension] or [batch, dimension]
// The model's output is already the sentence vector: no pooling or normalisation here. Texts are
// tokenised to 128 ids by the WordPiece tokenizer.
//
// Immutable after construction; no locks, no serialisation around the model (callers that need
// one prediction at a time, like the query worker, provide it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "embeddings/embedding_model.h"
#include "embeddings/wordpiece_tokenizer.h"

namespace pandrel::embeddings {

struct EmbeddingConfig {
  static constexpr std::int64_t maxSequenceLength = 128;
};

class EmbeddingError : public std::runtime_error {
 public:
  enum class Kind { invalidOutput };
  explicit EmbeddingError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct TokenRow {
  std::vector<std::int32_t> inputIds;
  std::vector<std::int32_t> attentionMask;
};

class EmbeddingService {
 public:
  // Takes the loaded model, reads its mask type, then builds the tokenizer from `vocabURL` (its
  // VocabularyReadError passes through; the model is released).
  EmbeddingService(std::unique_ptr<EmbeddingModel> model, const std::filesystem::path& vocabURL);

  // The vector of `text`. Throws the model's own error, or EmbeddingError (invalidOutput).
  std::vector<float> embed(std::string_view text) const;

  MultiArrayDataType attentionMaskType() const { return attentionMaskType_; }
  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

  // float16 when the model declares it for "attention_mask", int32 otherwise.
  static MultiArrayDataType attentionMaskType(const EmbeddingModel& model);
  // "input_ids" (int32) and "attention_mask" (int32, or half 1.0 / 0.0 in float16 mode), shape
  // [rows, sequenceLength]; every row must hold sequenceLength entries (std::invalid_argument).
  static FeatureProvider inputFeatures(const std::vector<TokenRow>& rows, std::int64_t sequenceLength,
                                       MultiArrayDataType attentionMaskType);
  // One vector per row of the float32 "embeddings" output of rank 1 or 2, read through its
  // strides; anything else is invalidOutput.
  static std::vector<std::vector<float>> embeddings(const FeatureProvider& output);
  // One signed byte per component: max(x, -1) * 127 truncated for x < 1, else (and for NaN) 127.
  static std::vector<std::int8_t> quantize(const std::vector<float>& vector);

 private:
  std::unique_ptr<EmbeddingModel> model_;
  MultiArrayDataType attentionMaskType_;
  WordPieceTokenizer tokenizer_;
};

}  // namespace pandrel::embeddings
