// Frame cost of the warp gallery at 1440 × 900. Run under an X display (for example
// `xvfb-run -s "-screen 0 1600x1000x24 +extension GLX" build/bench/bench/warp_gallery/warp_gallery_bench`).
//
// The scene is the standard profile's heaviest frame: 44 tiles, each drawn as body and text (88
// entries), held still, transparent as the sync tunnel backdrop shows it (and, beside it, with the
// opaque background pass). Every benchmark renders its window synchronously (the basic render loop
// handles the update request at once) and waits for the GPU. The reference draws the same 88 quads
// (their projected rectangles, their textures) with Qt's pass-through textured material; the gallery's
// whole frame reports "vs_passthrough" against it (aim: at most 2), held still and at full hyperspace
// smear, and the Qt-free part of the frame
// (simulation step and draw list) reports "core_vs_passthrough" (aim: at most 0.1).
//
// With WARP_GALLERY_BENCH_BASELINE naming a folder of compiled gallery shaders (qsb files, one per
// function, as the build makes them), the held and smeared frames also run with that library, in the
// same process and against the same reference ("…/baseline"): an earlier library's cost beside today's.
// With WARP_GALLERY_BENCH_GRABS naming a folder, each smeared frame is saved there as a PNG (over black).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QtQml/qqmlextensionplugin.h>
#include <benchmark/benchmark.h>

#include "gallery/warp_gallery_item.h"
#include "gallery/warp_gallery_nodes.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_GalleryPlugin)

namespace {

using pandrel::testing::ui::UiHarness;
using namespace pandrel::warp;
constexpr QSize kSize(1440, 900);
double passThroughSeconds = 0;  // mean frame time of the reference, measured first

QVariantList benchDeck() {
  const char* texts[] = {"on my way", "did you see the game last night?", "lol", "Happy birthday!!",
                         "can you pick up milk", "that photo is amazing", "call me when you land",
                         "running 10 min late, sorry", "ok", "see you Saturday"};
  QVariantList deck;
  for (int i = 0; i < 100; ++i) {
    deck.push_back(QVariantMap{{"id", QStringLiteral("deck-%1").arg(i)},
                               {"text", QString::fromUtf8(texts[i % 10])},
                               {"isOutgoing", i % 3 == 0},
                               {"senderDisplayName", QStringLiteral("Sam")}});
  }
  return deck;
}

// A window of 1440 × 900 showing a held gallery whose 44 tiles are staged so that every one draws
// its body and its text.
struct GalleryScene {
  // `transparent`: as the sync tunnel backdrop shows it, without the background pass. `shaders`: a
  // shader library folder; empty for the program's own.
  explicit GalleryScene(bool transparent = true, const QString& shaders = {}) {
    QQmlComponent component(&engine);
    component.setData("import PandrelWarp.Gallery\nWarpGalleryItem {}", QUrl());
    QObject* object = component.beginCreate(engine.rootContext());
    item.reset(qobject_cast<WarpGalleryItem*>(object));
    if (!item) qFatal("%s", qPrintable(component.errorString()));
    item->setProperty("messages", benchDeck());
    item->setProperty("isHeld", true);
    item->setProperty("rendersTransparentBackground", transparent);
    if (!shaders.isEmpty()) item->setProperty("shaderLibrary", shaders);
    item->setRandomSource(std::make_shared<SeededWarpRandomSource>(7));
    window.resize(kSize);
    window.setColor(Qt::black);
    item->setParentItem(window.contentItem());
    item->setSize(kSize);
    component.completeCreate();
    if (!item->available()) qFatal("the warp gallery renderer is unavailable");
    if (!UiHarness::instance().showAndExpose(window)) qFatal("the benchmark window was not exposed");
    UiHarness::instance().advance(std::chrono::seconds(25));  // 44 tiles, motion held
    auto& f = item->renderer()->state().fields();
    if (f.tiles.size() != 44) qFatal("expected 44 tiles, have %d", int(f.tiles.size()));
    for (std::size_t i = 0; i < f.tiles.size(); ++i) {
      auto& tile = f.tiles[i];
      tile.baseZ = f.camZ + 1.4f + 0.12f * static_cast<float>(i);
      tile.worldHeight = std::max(tile.worldHeight, 0.2f);
      tile.bornAtFieldTime = -1000;
    }
    item->renderer()->drawFrame();
    entries = item->renderer()->lastFrame().drawList.size();
  }
  void renderFrame() {
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&window, &request);
    if (auto* context = QOpenGLContext::currentContext()) context->functions()->glFinish();
  }
  UiHarness& ui = UiHarness::instance();  // the application, before the engine
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<WarpGalleryItem> item;
  std::size_t entries = 0;
};

// The gallery's 88 quads as plain textured rectangles: each entry's projected bounding box and texture.
class PassThroughQuads : public QQuickItem {
 public:
  struct Quad {
    QRectF rect;
    QImage image;
  };
  explicit PassThroughQuads(std::vector<Quad> quads) : quads_(std::move(quads)) { setFlag(ItemHasContents, true); }

 protected:
  QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData*) override {
    if (node) {
      // Every frame touches every quad, as the gallery does.
      for (QSGNode* child = node->firstChild(); child; child = child->nextSibling())
        child->markDirty(QSGNode::DirtyMaterial);
      return node;
    }
    node = new QSGNode;
    for (const Quad& quad : quads_) {
      auto* texture = new QSGSimpleTextureNode;
      texture->setTexture(window()->createTextureFromImage(quad.image));
      texture->setOwnsTexture(true);
      texture->setFiltering(QSGTexture::Linear);
      texture->setRect(quad.rect);
      node->appendChildNode(texture);
    }
    return node;
  }

 private:
  std::vector<Quad> quads_;
};

std::vector<PassThroughQuads::Quad> quadsOf(const WarpGalleryFrame& frame) {
  std::vector<PassThroughQuads::Quad> quads;
  for (const auto& entry : frame.drawList) {
    const auto& u = entry.uniforms;
    const double x = u.centerWorld[0] * u.projectionX / u.centerWorld[2];
    const double y = u.centerWorld[1] * u.projectionY / u.centerWorld[2];
    const double halfWidth = std::hypot(u.rightWorld[0], u.rightWorld[1]) * u.projectionX / u.centerWorld[2] / 2;
    const double halfHeight = std::hypot(u.upWorld[0], u.upWorld[1]) * u.projectionY / u.centerWorld[2] / 2;
    const QPointF centre((x + 1) * 0.5 * kSize.width(), (1 - y) * 0.5 * kSize.height());
    const QSizeF size(halfWidth * kSize.width(), halfHeight * kSize.height());
    const auto* texture = dynamic_cast<const WarpGalleryQtTexture*>(entry.texture.get());
    quads.push_back({QRectF(centre - QPointF(size.width() / 2, size.height() / 2), size), texture->image()});
  }
  return quads;
}

void BM_PassThroughQuads(benchmark::State& state) {
  GalleryScene gallery;
  std::vector<PassThroughQuads::Quad> quads = quadsOf(gallery.item->renderer()->lastFrame());
  gallery.window.hide();
  QQuickWindow window;
  window.resize(kSize);
  window.setColor(Qt::black);
  PassThroughQuads item(std::move(quads));
  item.setParentItem(window.contentItem());
  item.setSize(kSize);
  if (!UiHarness::instance().showAndExpose(window)) qFatal("the benchmark window was not exposed");
  QEvent request(QEvent::UpdateRequest);
  QCoreApplication::sendEvent(&window, &request);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    item.update();
    QCoreApplication::sendEvent(&window, &request);
    if (auto* context = QOpenGLContext::currentContext()) context->functions()->glFinish();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  passThroughSeconds = total / static_cast<double>(state.iterations());
  state.counters["quads"] = static_cast<double>(gallery.entries);
}

// Argument 1: the backdrop's transparent gallery; 0: with the opaque background pass.
void BM_WarpGalleryFrame(benchmark::State& state, const QString& shaders) {
  UiHarness& ui = UiHarness::instance();
  GalleryScene gallery(state.range(0) != 0, shaders);
  gallery.renderFrame();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ui.clock().advance(std::chrono::nanoseconds(1'000'000'000 / 60));  // one frame tick
    ui.mainQueue().runUntilIdle();
    gallery.renderFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(gallery.item->renderer()->lastFrame().drawList.size());
  if (passThroughSeconds > 0) state.counters["vs_passthrough"] = seconds / passThroughSeconds;
}

// The same scene in hyperspace at full smear (1.2 seconds in: speed about 4.3, bloom 0.2): every
// tile trails its streak; held still, so that every frame draws the same streaks.
void BM_WarpGallerySmearFrame(benchmark::State& state, const QString& shaders) {
  UiHarness& ui = UiHarness::instance();
  GalleryScene gallery(true, shaders);
  auto& f = gallery.item->renderer()->state().fields();
  f.finaleStyle = WarpGalleryFinaleStyle::hyperspace;
  f.finaleElapsed = 1.2f;
  f.finaleSpeed = 4.3f;
  f.finaleSmearStrength = 1;
  f.finaleBloom = 0.2f;
  ui.mainQueue().runUntilIdle();
  gallery.item->renderer()->drawFrame();
  gallery.renderFrame();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gallery.item->renderer()->update();
    gallery.renderFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(gallery.item->renderer()->lastFrame().drawList.size());
  if (passThroughSeconds > 0) state.counters["vs_passthrough"] = seconds / passThroughSeconds;
  if (const char* grabs = std::getenv("WARP_GALLERY_BENCH_GRABS"); grabs != nullptr && *grabs != '\0') {
    std::filesystem::create_directories(grabs);
    QImage shown(kSize, QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::black);
    QPainter(&shown).drawImage(0, 0, gallery.window.grabWindow());
    const std::string name = shaders.isEmpty() ? "smear_frame.png" : "smear_frame_baseline.png";
    shown.save(QString::fromStdString((std::filesystem::path(grabs) / name).string()));
  }
}

void BM_WarpGalleryCoreFrame(benchmark::State& state) {
  UiHarness& ui = UiHarness::instance();
  GalleryScene gallery;
  gallery.item->setProperty("isAnimating", false);  // no ticks: the benchmark runs the core itself
  gallery.item->applyPendingUpdate();
  WarpGalleryRendererState& core = gallery.item->renderer()->state();
  core.setAnimating(true);
  double total = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    ui.clock().advance(std::chrono::nanoseconds(1'000'000'000 / 60));
    const auto start = std::chrono::steady_clock::now();
    entries = core.frame().drawList.size();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  if (passThroughSeconds > 0) state.counters["core_vs_passthrough"] = seconds / passThroughSeconds;
}

}  // namespace

// The reference first: the gallery's figures divide by its frame time.
BENCHMARK(BM_PassThroughQuads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WarpGalleryCoreFrame)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

int main(int argc, char** argv) {
  const auto frames = [](const char* suffix, const QString& shaders) {
    benchmark::RegisterBenchmark((std::string("BM_WarpGalleryFrame") + suffix).c_str(), BM_WarpGalleryFrame, shaders)
        ->Arg(1)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark((std::string("BM_WarpGallerySmearFrame") + suffix).c_str(), BM_WarpGallerySmearFrame,
                                 shaders)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  };
  frames("", QString());
  if (const char* baseline = std::getenv("WARP_GALLERY_BENCH_BASELINE"); baseline != nullptr && *baseline != '\0') {
    frames("/baseline", QString::fromLocal8Bit(baseline));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
