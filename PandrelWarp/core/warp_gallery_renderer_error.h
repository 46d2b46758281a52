// Why the warp gallery renderer could not be made, with the text callers log or show.
#pragma once

#include <stdexcept>
#include <string>

namespace pandrel::warp {

class WarpGalleryRendererError : public std::runtime_error {
 public:
  enum class Kind { missingFunction, missingDevice, missingLibrary, pipelineCreation, bufferCreation, samplerCreation };

  // `name` is the missing shader function (missingFunction only).
  explicit WarpGalleryRendererError(Kind kind, std::string name = {});

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  // "Missing warp gallery Metal function: warpGalleryTileVertex.", "Could not access a Metal device
  // for the warp gallery.", ... (the same text as what()).
  std::string description() const { return what(); }

 private:
  Kind kind_;
  std::string name_;
};

}  // namespace pandrel::warp
