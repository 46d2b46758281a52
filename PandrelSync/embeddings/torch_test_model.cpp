/*
 * Compiles TorchScript source into a module, optionally with a weight table, and saves it as an
 * archive that the runtime's tests can load.
 */
#include "embeddings/torch_test_model.h"

#include <torch/script.h>

namespace pandrel::embeddings::test_models {

void saveTestModel(const std::filesystem::path& path, const std::string& source,
                   const std::optional<std::string>& description, const std::optional<TestWeights>& weights) {
  torch::jit::Module module("TestModel");
  if (weights) {
    torch::Tensor weight = torch::empty({weights->rows, weights->columns}, torch::kFloat32);
    for (int i = 0; i < weights->rows; ++i) {
      for (int j = 0; j < weights->columns; ++j) weight[i][j] = weights->weightAt(i, j);
    }
    module.register_parameter("weight", weight, false);
  }
  // The parameter is registered first because compiling the source resolves self.weight against
  // the module.
  module.define(source);
  torch::jit::ExtraFilesMap extra;
  if (description) extra["model_description.json"] = *description;
  module.save(path.string(), extra);
}

}  // namespace pandrel::embeddings::test_models
