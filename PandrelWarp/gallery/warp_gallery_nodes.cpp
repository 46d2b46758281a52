#include "gallery/warp_gallery_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGMaterial>
#include <QSGMaterialShader>
#include <QSGTexture>

#include "bubbles/warp_bubble_canvas_layout.h"

namespace pandrel::warp {

namespace {

// Both materials' uniform blocks: the scene graph's matrix (0) and opacity (64), the item's size at
// 72, the pass's records from 80.
constexpr int kItemSizeOffset = 72;
constexpr int kRecordOffset = 80;
constexpr int kTileRecordSize = 96 + 32;
constexpr int kBackgroundRecordSize = 16;

}  // namespace

// The materials have external linkage: the nodes declared in the header hold them.
template <std::size_t N>
class WarpGalleryMaterial final : public QSGMaterial {
 public:
  WarpGalleryMaterial(const QShader& vertex, const QShader& fragment, bool blending)
      : vertex_(vertex), fragment_(fragment) {
    // Tiles are drawn in the translucent pass in node order with premultiplied blending, the
    // background without blending; each node with its own matrix: the vertex positions are quad
    // corners, not item coordinates, and must not be merged.
    setFlag(RequiresFullMatrix);
    setFlag(Blending, blending);
  }

  QSGMaterialType* type() const override {
    static QSGMaterialType type;
    return &type;
  }
  QSGMaterialShader* createShader(QSGRendererInterface::RenderMode) const override;
  int compare(const QSGMaterial* other) const override { return this == other ? 0 : (this < other ? -1 : 1); }

  std::array<std::uint8_t, N> record{};
  float itemSize[2] = {0, 0};
  QSGTexture* texture = nullptr;
  const QShader& vertex() const { return vertex_; }
  const QShader& fragment() const { return fragment_; }

 private:
  QShader vertex_;
  QShader fragment_;
};

template <std::size_t N>
class WarpGalleryMaterialShader final : public QSGMaterialShader {
 public:
  explicit WarpGalleryMaterialShader(const WarpGalleryMaterial<N>& material) {
    setShader(VertexStage, material.vertex());
    setShader(FragmentStage, material.fragment());
  }

  bool updateUniformData(RenderState& state, QSGMaterial* newMaterial, QSGMaterial*) override {
    QByteArray* buffer = state.uniformData();
    if (buffer->size() < kRecordOffset + static_cast<int>(N)) return false;
    const auto* material = static_cast<WarpGalleryMaterial<N>*>(newMaterial);
    const QMatrix4x4 matrix = state.combinedMatrix();
    const float opacity = state.opacity();
    std::memcpy(buffer->data(), matrix.constData(), 64);
    std::memcpy(buffer->data() + 64, &opacity, 4);
    std::memcpy(buffer->data() + kItemSizeOffset, material->itemSize, 8);
    std::memcpy(buffer->data() + kRecordOffset, material->record.data(), N);
    return true;
  }

  void updateSampledImage(RenderState& state, int binding, QSGTexture** texture, QSGMaterial* newMaterial,
                          QSGMaterial*) override {
    QSGTexture* bitmap = static_cast<WarpGalleryMaterial<N>*>(newMaterial)->texture;
    if (binding != 1 || !bitmap) return;
    // A new texture uploads its pixels (and makes its mip chain) here, the first time it is drawn.
    bitmap->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
    *texture = bitmap;
  }
};

template <std::size_t N>
QSGMaterialShader* WarpGalleryMaterial<N>::createShader(QSGRendererInterface::RenderMode) const {
  return new WarpGalleryMaterialShader<N>(*this);
}

using TileMaterial = WarpGalleryMaterial<kTileRecordSize>;
using BackgroundMaterial = WarpGalleryMaterial<kBackgroundRecordSize>;

namespace {

// The quad's two attributes: corner (location 0) and texture coordinate (location 1), 16 bytes a vertex.
const QSGGeometry::AttributeSet& quadAttributes() {
  static const QSGGeometry::Attribute attributes[] = {
      QSGGeometry::Attribute::createWithAttributeType(0, 2, QSGGeometry::FloatType, QSGGeometry::PositionAttribute),
      QSGGeometry::Attribute::createWithAttributeType(1, 2, QSGGeometry::FloatType, QSGGeometry::TexCoordAttribute),
  };
  static const QSGGeometry::AttributeSet set = {2, 16, attributes};
  return set;
}

}  // namespace

class WarpGalleryTileNode final : public QSGGeometryNode {
 public:
  WarpGalleryTileNode(QSGGeometry* quad, const WarpGalleryShaders& shaders)
      : material_(shaders.tileVertex, shaders.tileFragment, true) {
    setGeometry(quad);
    setMaterial(&material_);
  }
  TileMaterial& tileMaterial() { return material_; }

 private:
  TileMaterial material_;
};

// The background covers the item with a grid of cells about 1/16 of its height square (at most 96
// across); its vertex function colours the corners, and between them the colour is within half a
// step of 8-bit colour of the exact one; a finer grid only adds triangles, which a software
// rasterizer sets up on one thread. The grid is made again only when the item's size changes.
class WarpGalleryBackgroundNode final : public QSGGeometryNode {
 public:
  explicit WarpGalleryBackgroundNode(const WarpGalleryShaders& shaders)
      : geometry_(QSGGeometry::defaultAttributes_Point2D(), 0, 0, QSGGeometry::UnsignedShortType),
        material_(shaders.backgroundVertex, shaders.backgroundFragment, false) {
    geometry_.setDrawingMode(QSGGeometry::DrawTriangles);
    setGeometry(&geometry_);
    setMaterial(&material_);
  }
  BackgroundMaterial& backgroundMaterial() { return material_; }

  void setSize(QSizeF size) {
    if (size == size_) return;
    size_ = size;
    constexpr int kRows = 16;
    const int columns =
        std::clamp(static_cast<int>(std::lround(kRows * size.width() / std::max(1.0, size.height()))), 1, 96);
    const int across = columns + 1;
    geometry_.allocate(across * (kRows + 1), columns * kRows * 6);
    auto* vertex = geometry_.vertexDataAsPoint2D();
    for (int row = 0; row <= kRows; ++row) {
      for (int column = 0; column <= columns; ++column) {
        vertex++->set(static_cast<float>(size.width() * column / columns),
                      static_cast<float>(size.height() * row / kRows));
      }
    }
    auto* index = geometry_.indexDataAsUShort();
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < columns; ++column) {
        const auto corner = static_cast<quint16>(row * across + column);
        for (const int offset : {0, 1, across, 1, across + 1, across}) *index++ = static_cast<quint16>(corner + offset);
      }
    }
    markDirty(QSGNode::DirtyGeometry);
  }

 private:
  QSGGeometry geometry_;
  BackgroundMaterial material_;
  QSizeF size_;
};

std::shared_ptr<const WarpTexture> WarpGalleryQtTextureFactory::makeTexture(const WarpBitmap& image) {
  QImage copy = imageOf(image).copy();
  if (copy.isNull()) return nullptr;
  return std::make_shared<WarpGalleryQtTexture>(std::move(copy));
}

WarpGalleryRootNode::WarpGalleryRootNode(WarpGalleryShaders shaders)
    : shaders_(std::move(shaders)), quad_(std::make_unique<QSGGeometry>(quadAttributes(), 4)) {
  quad_->setDrawingMode(QSGGeometry::DrawTriangleStrip);
  std::memcpy(quad_->vertexData(), kWarpQuadVertices.data(), sizeof(kWarpQuadVertices));
}

WarpGalleryRootNode::~WarpGalleryRootNode() {
  // Children go before the textures and the quad they use.
  removeAllChildNodes();
  delete background_;
  for (auto* tile : tiles_) delete tile;
}

QSGTexture* WarpGalleryRootNode::textureFor(const std::shared_ptr<const WarpTexture>& texture, QQuickWindow& window) {
  const auto* qtTexture = dynamic_cast<const WarpGalleryQtTexture*>(texture.get());
  if (!qtTexture) return nullptr;
  auto found = textures_.find(texture.get());
  if (found != textures_.end() && found->second.source.lock() == texture) return found->second.texture.get();
  std::unique_ptr<QSGTexture> made(window.createTextureFromImage(qtTexture->image()));
  if (!made) return nullptr;
  made->setFiltering(QSGTexture::Linear);
  // Trilinear: the haze samples between mip levels, and a level's step would show as a seam.
  made->setMipmapFiltering(QSGTexture::Linear);
  // No anisotropic filtering: Qt Quick's textures do not offer it here (asking prints a warning per
  // texture and frame), and the tiles face the camera nearly square on.
  made->setHorizontalWrapMode(QSGTexture::ClampToEdge);
  made->setVerticalWrapMode(QSGTexture::ClampToEdge);
  QSGTexture* result = made.get();
  textures_[texture.get()] = TextureEntry{texture, std::move(made)};
  return result;
}

void WarpGalleryRootNode::sync(const WarpGalleryFrame& frame, QSizeF itemSize, QQuickWindow& window) {
  const float size[2] = {static_cast<float>(itemSize.width()), static_cast<float>(itemSize.height())};

  if (frame.drawsBackground && !background_) {
    background_ = new WarpGalleryBackgroundNode(shaders_);
    prependChildNode(background_);
  } else if (!frame.drawsBackground && background_) {
    removeChildNode(background_);
    delete background_;
    background_ = nullptr;
  }
  if (background_) {
    background_->setSize(itemSize);
    auto& material = background_->backgroundMaterial();
    material.record = frame.background.bytes();
    std::memcpy(material.itemSize, size, sizeof(size));
    background_->markDirty(QSGNode::DirtyMaterial);
  }

  // Entries whose texture cannot be made are left out.
  std::size_t used = 0;
  for (const WarpGalleryDrawState& entry : frame.drawList) {
    QSGTexture* texture = entry.texture ? textureFor(entry.texture, window) : nullptr;
    if (!texture) continue;
    if (used == tiles_.size()) {
      tiles_.push_back(new WarpGalleryTileNode(quad_.get(), shaders_));
      appendChildNode(tiles_.back());
    }
    WarpGalleryTileNode* node = tiles_[used++];
    auto& material = node->tileMaterial();
    const auto uniforms = entry.uniforms.bytes();
    const auto fragment = entry.fragment.bytes();
    std::memcpy(material.record.data(), uniforms.data(), uniforms.size());
    std::memcpy(material.record.data() + uniforms.size(), fragment.data(), fragment.size());
    std::memcpy(material.itemSize, size, sizeof(size));
    material.texture = texture;
    node->markDirty(QSGNode::DirtyMaterial);
  }
  while (tiles_.size() > used) {
    removeChildNode(tiles_.back());
    delete tiles_.back();
    tiles_.pop_back();
  }

  std::erase_if(textures_, [](const auto& entry) { return entry.second.source.expired(); });
}

}  // namespace pandrel::warp
