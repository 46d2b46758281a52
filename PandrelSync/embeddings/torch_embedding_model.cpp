/*
 * Loads a TorchScript archive on the CPU and presents it as an EmbeddingModel. Loading fetches the
 * module and its JSON description together, and the description becomes a map from input name to
 * element type that the model later answers questions from. A prediction copies the caller's
 * arrays into tensors, runs forward, and hands back arrays that point into the result tensors,
 * with shared ownership keeping that memory alive.
 */
#include "embeddings/torch_embedding_model.h"

#include <torch/script.h>

#include <nlohmann/json.hpp>

#include "embeddings/embedding_service.h"

namespace pandrel::embeddings {
namespace {

constexpr const char* kDescriptionFile = "model_description.json";

// Matches the exact, case-sensitive spelling. An empty result lets the parser tell an unfamiliar
// name such as "bfloat16" from a known one.
std::optional<MultiArrayDataType> typeNamed(const std::string& name) {
  if (name == "int32") return MultiArrayDataType::int32;
  if (name == "float16") return MultiArrayDataType::float16;
  if (name == "float32") return MultiArrayDataType::float32;
  if (name == "float64") return MultiArrayDataType::float64;
  return std::nullopt;
}

// Element types outside the four, such as int64 or bool, become `other`, so the reader of the
// output must check the type before touching the data.
MultiArrayDataType typeOf(const torch::Tensor& tensor) {
  switch (tensor.scalar_type()) {
    case torch::kInt32: return MultiArrayDataType::int32;
    case torch::kHalf: return MultiArrayDataType::float16;
    case torch::kFloat32: return MultiArrayDataType::float32;
    case torch::kFloat64: return MultiArrayDataType::float64;
    default: return MultiArrayDataType::other;
  }
}

// Strides are counted in elements, as from_blob expects. An array of type `other` is refused
// before its memory is looked at, since its element size is unknown.
torch::Tensor toTensor(const MultiArray& array) {
  torch::ScalarType type = torch::kInt32;
  switch (array.dataType) {
    case MultiArrayDataType::int32: type = torch::kInt32; break;
    case MultiArrayDataType::float16: type = torch::kHalf; break;
    case MultiArrayDataType::float32: type = torch::kFloat32; break;
    case MultiArrayDataType::float64: type = torch::kFloat64; break;
    case MultiArrayDataType::other: throw std::invalid_argument("an input of an unknown element type");
  }
  // A view of the caller's memory, copied so the model may keep or change it.
  return torch::from_blob(const_cast<void*>(array.data), array.shape, array.strides, torch::TensorOptions().dtype(type))
      .clone();
}

class TorchScriptModel final : public EmbeddingModel {
 public:
  TorchScriptModel(torch::jit::Module module, std::map<std::string, MultiArrayDataType> declared)
      : module_(std::move(module)), declared_(std::move(declared)) {
    // Evaluation mode turns off training behaviour such as dropout, which would make equal inputs
    // give different vectors.
    module_.eval();
  }

  // No value means the description does not mention the input; `other` means it does, but with a
  // type this runtime cannot name.
  std::optional<MultiArrayDataType> declaredInputType(const std::string& name) const override {
    const auto found = declared_.find(name);
    if (found == declared_.end()) return std::nullopt;
    return found->second;
  }

  FeatureProvider predict(const FeatureProvider& inputs) const override {
    std::vector<torch::jit::IValue> arguments;
    // Arguments are passed by position, so this order must match the parameters of the model's
    // forward.
    for (const char* name : {"input_ids", "attention_mask"}) {
      const auto found = inputs.find(name);
      if (found == inputs.end() || !found->second) throw std::invalid_argument(std::string("missing input ") + name);
      arguments.emplace_back(toTensor(*found->second));
    }
    // Without this guard, libtorch could record the operations for a backward pass that never
    // comes.
    torch::NoGradGuard noGrad;
    // Module::forward is not a const method, while predict is.
    const torch::jit::IValue result = const_cast<torch::jit::Module&>(module_).forward(arguments);
    FeatureProvider output;
    // A model returning something other than a dictionary yields an empty provider rather than an
    // exception, so the caller sees the output as missing.
    if (!result.isGenericDict()) return output;
    for (const auto& entry : result.toGenericDict()) {
      if (!entry.key().isString()) continue;
      const std::string key = entry.key().toStringRef();
      if (!entry.value().isTensor()) {
        // The key stays present with no array, which keeps "not a tensor" distinct from "not
        // returned".
        output[key] = std::nullopt;
        continue;
      }
      auto tensor = std::make_shared<torch::Tensor>(entry.value().toTensor());
      MultiArray array;
      array.dataType = typeOf(*tensor);
      array.shape.assign(tensor->sizes().begin(), tensor->sizes().end());
      // Strides are passed on instead of packing the data: a [3, 2] tensor transposed arrives as
      // shape {2, 3} with strides {1, 2}.
      array.strides.assign(tensor->strides().begin(), tensor->strides().end());
      array.data = tensor->data_ptr();
      // The data pointer is valid only while the tensor's storage lives, so the array holds a
      // share of it after `result` is gone.
      array.owner = tensor;
      output[key] = std::move(array);
    }
    return output;
  }

 private:
  torch::jit::Module module_;
  std::map<std::string, MultiArrayDataType> declared_;
};

std::map<std::string, MultiArrayDataType> parseDescription(const std::string& text,
                                                            const std::filesystem::path& modelURL) {
  std::map<std::string, MultiArrayDataType> declared;
  if (text.empty()) return declared;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the check below
  // turns into a ModelLoadError.
  const nlohmann::json description = nlohmann::json::parse(text, nullptr, false);
  auto malformed = [&](const std::string& why) {
    return ModelLoadError("the model " + modelURL.string() + " has a malformed " + kDescriptionFile + ": " + why);
  };
  if (description.is_discarded() || !description.is_object()) throw malformed("not a JSON object");
  const auto inputs = description.find("inputs");
  if (inputs == description.end()) return declared;
  if (!inputs->is_object()) throw malformed("\"inputs\" is not an object");
  for (const auto& [name, type] : inputs->items()) {
    if (!type.is_string()) throw malformed("the type of \"" + name + "\" is not text");
    // An element type this runtime cannot name declares no multi-array type.
    if (const auto known = typeNamed(type.get<std::string>())) {
      declared[name] = *known;
    } else {
      declared[name] = MultiArrayDataType::other;
    }
  }
  return declared;
}

}  // namespace

std::unique_ptr<EmbeddingModel> loadTorchScriptModel(const std::filesystem::path& modelURL, ComputeUnits) {
  // Loading fills in only the extra files whose names are already keys here; an archive without
  // the description leaves the text empty, which parses as nothing declared.
  torch::jit::ExtraFilesMap extra{{kDescriptionFile, ""}};
  torch::jit::Module module;
  try {
    module = torch::jit::load(modelURL.string(), torch::kCPU, extra);
  } catch (const c10::Error& error) {
    throw ModelLoadError("cannot load the model " + modelURL.string() + ": " + error.what_without_backtrace());
  }
  return std::make_unique<TorchScriptModel>(std::move(module), parseDescription(extra[kDescriptionFile], modelURL));
}

// The model is loaded while the argument is evaluated, so a bad archive is reported before the
// vocabulary is read.
std::unique_ptr<EmbeddingService> openEmbeddingService(const std::filesystem::path& modelURL,
                                                       const std::filesystem::path& vocabURL,
                                                       ComputeUnits computeUnits) {
  return std::make_unique<EmbeddingService>(loadTorchScriptModel(modelURL, computeUnits), vocabURL);
}

}  // namespace pandrel::embeddings
