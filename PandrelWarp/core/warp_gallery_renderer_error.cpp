/*
 * Builds an error's text from its kind once, at construction, and stores it in the
 * std::runtime_error base, so what() and description() give the same string.
 */
#include "core/warp_gallery_renderer_error.h"

namespace pandrel::warp {

namespace {

std::string describe(WarpGalleryRendererError::Kind kind, const std::string& name) {
  using Kind = WarpGalleryRendererError::Kind;
  switch (kind) {
    case Kind::missingFunction:
      return "Missing warp gallery Metal function: " + name + ".";
    case Kind::missingDevice:
      return "Could not access a Metal device for the warp gallery.";
    case Kind::missingLibrary:
      return "Could not load the Metal shader library for the warp gallery.";
    case Kind::pipelineCreation:
      return "Failed to create the warp gallery render pipelines.";
    case Kind::bufferCreation:
      return "Failed to create the warp gallery vertex buffer.";
    case Kind::samplerCreation:
      return "Failed to create the warp gallery sampler state.";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Unknown warp gallery renderer error.";
}

}  // namespace

// The base is initialised before the members, so describe() reads the name before it is moved into
// name_.
WarpGalleryRendererError::WarpGalleryRendererError(Kind kind, std::string name)
    : std::runtime_error(describe(kind, name)), kind_(kind), name_(std::move(name)) {}

}  // namespace pandrel::warp
