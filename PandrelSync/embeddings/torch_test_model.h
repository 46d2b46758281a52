#pragma once
// Writes small TorchScript models for the model runtime's tests. Kept apart from the tests so that the
// tests themselves include no torch headers: those build as C++17 only (with clang, C++20's constexpr
// std::vector instantiates its destructor over libtorch's still incomplete IValue).

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pandrel::embeddings::test_models {

// A weight table of `rows` x `columns` floats, entry (r, c) given by `weightAt`.
struct TestWeights {
  int rows = 0;
  int columns = 0;
  float (*weightAt)(int row, int column) = nullptr;
};

// Saves a module named "TestModel" whose code is `source` to `path`, with the extra file
// "model_description.json" when `description` is given, and the parameter "weight" when `weights`
// is given. Throws what libtorch throws.
void saveTestModel(const std::filesystem::path& path, const std::string& source,
                   const std::optional<std::string>& description, const std::optional<TestWeights>& weights);

}  // namespace pandrel::embeddings::test_models
