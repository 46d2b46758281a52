/*
 * Maps an error kind, plus a name for the two kinds that use one, to a readable sentence and to a
 * fixed reason word for logs. The constructor builds the sentence once, while the word is looked
 * up on each call.
 */
#include "core/nebula_renderer_error.h"

namespace pandrel::warp {

// The base is initialised first, so `describe` reads `name` before it is moved into `name_`.
// `description_` then copies the finished text from `what()`.
VedArovizRendererError::VedArovizRendererError(Kind kind, std::string name)
    : std::runtime_error(describe(kind, name)), kind_(kind), name_(std::move(name)), description_(what()) {}

std::string VedArovizRendererError::describe(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::missingFunction:
      return "Missing Metal function: " + name + ".";
    case Kind::pipelineCreation:
      return "Failed to create pipeline for " + name + ".";
    case Kind::missingDevice:
      return "Could not access a Metal device from MTKView.";
    case Kind::missingCommandQueue:
      return "Could not create Metal command queue.";
    case Kind::missingLibrary:
      return "Could not load Metal shader library.";
    case Kind::missingSampler:
      return "Could not create Metal sampler state.";
  }
  // Reached only by a value outside the enumerators, which `reason()` reports as "unknown".
  return "Could not load Metal shader library.";
}

std::string_view VedArovizRendererError::reason() const {
  switch (kind_) {
    case Kind::missingFunction:
      return "missing_function";
    case Kind::pipelineCreation:
      return "pipeline_creation";
    case Kind::missingDevice:
      return "missing_device";
    case Kind::missingCommandQueue:
      return "missing_command_queue";
    case Kind::missingLibrary:
      return "missing_library";
    case Kind::missingSampler:
      return "missing_sampler";
  }
  return "unknown";
}

}  // namespace pandrel::warp
