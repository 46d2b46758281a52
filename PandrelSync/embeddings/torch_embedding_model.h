// The embedding model runtime on libtorch: a TorchScript archive run on the CPU. Its forward takes
// (input_ids, attention_mask) and returns a dictionary holding "embeddings". What a model declares
// of its inputs travels in the archive as the extra file "model_description.json":
//   {"inputs": {"input_ids": "int32", "attention_mask": "float16"}}
// (element types "int32", "float16", "float32", "float64"); a model without it declares nothing.
// This is the only code that includes torch headers.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "embeddings/embedding_model.h"

namespace pandrel::embeddings {

// Where a model may run. Only the CPU exists here; the choice is passed through for the owner.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all };

// The model archive could not be loaded (missing, truncated, foreign, or a malformed description).
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<EmbeddingModel> loadTorchScriptModel(const std::filesystem::path& modelURL, ComputeUnits computeUnits);

class EmbeddingService;
// The service over a TorchScript model: model first, then the tokenizer, as the service loads.
std::unique_ptr<EmbeddingService> openEmbeddingService(const std::filesystem::path& modelURL,
                                                       const std::filesystem::path& vocabURL,
                                                       ComputeUnits computeUnits);

}  // namespace pandrel::embeddings
