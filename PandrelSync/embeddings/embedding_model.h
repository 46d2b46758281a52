// What the embedding service needs of a model runtime: named multi-array inputs and outputs, the
// element type a model declares for an input, and one prediction. The libtorch backend
// (torch_embedding_model.h) is one implementation; tests use others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::embeddings {

enum class MultiArrayDataType { int32, float16, float32, float64, other };

// An n-dimensional array: element type, shape and strides (in elements), and the first element.
// `owner` keeps the memory alive.
struct MultiArray {
  MultiArrayDataType dataType = MultiArrayDataType::float32;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
  const void* data = nullptr;
  std::shared_ptr<const void> owner;

  // A contiguous, row-major array of `shape` holding `values`.
  template <typename T>
  static MultiArray contiguous(MultiArrayDataType type, std::vector<std::int64_t> shape, std::vector<T> values);
};

// One named feature: a multi-array, or none when the feature holds something else.
using FeatureProvider = std::map<std::string, std::optional<MultiArray>>;

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  // The element type the model declares for input `name`, or none when it declares no such input
  // or no multi-array type for it.
  virtual std::optional<MultiArrayDataType> declaredInputType(const std::string& name) const = 0;

  // Runs one prediction. Throws the runtime's own error when the model fails.
  virtual FeatureProvider predict(const FeatureProvider& inputs) const = 0;
};

template <typename T>
MultiArray MultiArray::contiguous(MultiArrayDataType type, std::vector<std::int64_t> shape, std::vector<T> values) {
  MultiArray array;
  array.dataType = type;
  array.strides.assign(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) array.strides[i - 1] = array.strides[i] * shape[i];
  array.shape = std::move(shape);
  auto storage = std::make_shared<std::vector<T>>(std::move(values));
  array.data = storage->data();
  array.owner = std::move(storage);
  return array;
}

}  // namespace pandrel::embeddings
