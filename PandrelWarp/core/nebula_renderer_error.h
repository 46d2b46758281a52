// Why the nebula renderer could not be made, with the text callers log or show and the reason word
// of the "nebula_renderer_unavailable" log line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pandrel::warp {

class VedArovizRendererError : public std::runtime_error {
 public:
  enum class Kind { missingFunction, pipelineCreation, missingDevice, missingCommandQueue, missingLibrary, missingSampler };

  // `name`: the missing function, or the fragment function whose pipeline failed; empty otherwise.
  explicit VedArovizRendererError(Kind kind, std::string name = {});

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // "Missing Metal function: nebulaMainFragment.", "Could not load Metal shader library.", ...
  const std::string& description() const { return description_; }
  // "missing_function", "pipeline_creation", "missing_device", "missing_command_queue",
  // "missing_library", "missing_sampler".
  std::string_view reason() const;

 private:
  static std::string describe(Kind kind, const std::string& name);
  Kind kind_;
  std::string name_;
  std::string description_;
};

}  // namespace pandrel::warp
