/*
 * Answers each texture request with null or a numbered texture after logging it, so failed
 * requests use up serial numbers too.
 */
#include "core/warp_gallery_fakes.h"

namespace pandrel::warp {

std::shared_ptr<const WarpTexture> RecordingWarpTextureFactory::makeTexture(const WarpBitmap& image) {
  if (onRequest) onRequest();
  const bool failed = fails && fails(image);
  requests.push_back({&image, image.width(), image.height(), !failed});
  if (failed) return nullptr;
  return std::make_shared<RecordedWarpTexture>(requests.size(), image.width(), image.height());
}

}  // namespace pandrel::warp
