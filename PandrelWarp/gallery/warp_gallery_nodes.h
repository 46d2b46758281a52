// The warp gallery's scene-graph content: a root node holding an optional background node and one
// textured quad node per draw entry, in list order (far to near), each drawn with its own records
// and premultiplied blending; and the texture type the gallery's core makes from bubble bitmaps.
//
// A WarpGalleryQtTexture only holds the bitmap's pixels; the root node makes the GPU texture
// (mipmapped, linear filtering) the first time an entry draws it and drops it once no tile and no
// cache entry refers to it any more. The root node is used where the scene graph syncs (render
// thread, GUI thread blocked).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QImage>
#include <QSGNode>
#include <QtGui/private/qshader_p.h>

#include "core/warp_bubble_textures.h"
#include "core/warp_gallery_renderer_state.h"

class QQuickWindow;
class QSGGeometry;
class QSGTexture;

namespace pandrel::warp {

class WarpGalleryQtTexture final : public WarpTexture {
 public:
  explicit WarpGalleryQtTexture(QImage image) : image_(std::move(image)) {}
  const QImage& image() const { return image_; }

 private:
  QImage image_;
};

// Makes WarpGalleryQtTextures (a copy of the pixels, premultiplied RGBA).
class WarpGalleryQtTextureFactory final : public WarpTextureFactory {
 public:
  std::shared_ptr<const WarpTexture> makeTexture(const WarpBitmap& image) override;
};

struct WarpGalleryShaders {
  QShader backgroundVertex, backgroundFragment, tileVertex, tileFragment;
};

class WarpGalleryTileNode;
class WarpGalleryBackgroundNode;

class WarpGalleryRootNode final : public QSGNode {
 public:
  explicit WarpGalleryRootNode(WarpGalleryShaders shaders);
  ~WarpGalleryRootNode() override;

  // Brings the children in line with `frame` for an item of `itemSize` (logical pixels).
  void sync(const WarpGalleryFrame& frame, QSizeF itemSize, QQuickWindow& window);

  std::size_t textureCount() const { return textures_.size(); }

 private:
  QSGTexture* textureFor(const std::shared_ptr<const WarpTexture>& texture, QQuickWindow& window);

  struct TextureEntry {
    std::weak_ptr<const WarpTexture> source;
    std::unique_ptr<QSGTexture> texture;
  };
  WarpGalleryShaders shaders_;
  std::unique_ptr<QSGGeometry> quad_;
  WarpGalleryBackgroundNode* background_ = nullptr;
  std::vector<WarpGalleryTileNode*> tiles_;
  std::unordered_map<const WarpTexture*, TextureEntry> textures_;
};

}  // namespace pandrel::warp
