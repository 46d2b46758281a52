// The warp gallery under Xvfb: construction failures (a plain view, one log line), pauses from the
// platform state and hidden windows, what the tunnel draws (ink at the tiles, transparency
// elsewhere, blur with depth, focus, the hyperspace smear, reference frames), and the view bridge
// (counters, scrolling, clicks, the failed renderer's finale).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/warp_gallery_fakes.h"
#include "gallery/warp_gallery_item.h"
#include "gallery/warp_gallery_renderer.h"
#include "gallery/warp_gallery_shader_library.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/log_capture.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_GalleryPlugin)

namespace pandrel::warp {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiHarness;
using testing::ui::LogCapture;

constexpr QSize kWindowSize(720, 488);

// A small deck like the harvested one: both directions, short and longer texts.
QVariantList fixtureDeck(int count = 24) {
  const char* texts[] = {"on my way", "did you see the game last night?", "lol", "Happy birthday!!",
                         "can you pick up milk", "that photo is amazing", "call me when you land",
                         "running 10 min late, sorry", "ok", "see you Saturday"};
  QVariantList deck;
  for (int i = 0; i < count; ++i) {
    QVariantMap message;
    message[QStringLiteral("id")] = QStringLiteral("deck-%1").arg(i);
    message[QStringLiteral("text")] = QString::fromUtf8(texts[i % 10]);
    message[QStringLiteral("isOutgoing")] = i % 3 == 0;
    if (i % 3 != 0) message[QStringLiteral("senderDisplayName")] = QStringLiteral("Sam");
    deck.push_back(message);
  }
  return deck;
}

// A translucent window of 720 × 488 whose content is one WarpGalleryItem, made with a seeded random
// source.
struct GalleryWindow {
  explicit GalleryWindow(QVariantMap properties = {}, std::uint64_t seed = 20261217) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import PandrelWarp.Gallery\nWarpGalleryItem {}", QUrl());
    QObject* object = component.beginCreate(engine.rootContext());
    item.reset(qobject_cast<WarpGalleryItem*>(object));
    if (!item) {
      ADD_FAILURE() << component.errorString().toStdString();
      delete object;
      return;
    }
    if (!properties.contains(QStringLiteral("rendersTransparentBackground"))) {
      properties[QStringLiteral("rendersTransparentBackground")] = true;
    }
    for (auto it = properties.begin(); it != properties.end(); ++it) item->setProperty(it.key().toUtf8(), it.value());
    item->setRandomSource(std::make_shared<SeededWarpRandomSource>(seed));
    UiHarness::makeTranslucent(window);
    window.resize(kWindowSize);
    item->setParentItem(window.contentItem());
    item->setSize(kWindowSize);
    component.completeCreate();
  }
  ~GalleryWindow() { item.reset(); }
  WarpGalleryRendererState& state() { return item->renderer()->state(); }
  QImage grab() { return UiHarness::instance().grabWithAlpha(window); }

  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<WarpGalleryItem> item;
};

// A copy of the built-in library in a scratch folder, without the functions named; removed with it.
struct LibraryCopy {
  explicit LibraryCopy(const std::vector<QString>& without) {
    folder = std::filesystem::temp_directory_path() / ("pandrel-warp-gallery-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const QDir source(WarpGalleryShaderLibrary::defaultFolder());
    for (const QString& file : source.entryList(QDir::Files)) {
      if (std::find(without.begin(), without.end(), file.section('.', 0, 0)) != without.end()) continue;
      EXPECT_TRUE(QFile::copy(source.filePath(file), QString::fromStdString((folder / file.toStdString()).string())));
    }
  }
  ~LibraryCopy() { std::filesystem::remove_all(folder); }
  QString path() const { return QString::fromStdString(folder.string()); }
  std::filesystem::path folder;
};

// Where an entry's centre lands in the item, in pixels from the top left.
QPointF projectedCentre(const WarpGalleryDrawState& entry, QSizeF size) {
  const auto& u = entry.uniforms;
  const double x = u.centerWorld[0] * u.projectionX / u.centerWorld[2];
  const double y = u.centerWorld[1] * u.projectionY / u.centerWorld[2];
  return {(x + 1) * 0.5 * size.width(), (1 - y) * 0.5 * size.height()};
}

// The entry's projected half extent in pixels (the larger of its two edge vectors' projections).
double projectedHalfExtent(const WarpGalleryDrawState& entry, QSizeF size) {
  const auto& u = entry.uniforms;
  const double rx =
      std::hypot(u.rightWorld[0] * u.projectionX * size.width(), u.rightWorld[1] * u.projectionY * size.height());
  const double ry =
      std::hypot(u.upWorld[0] * u.projectionX * size.width(), u.upWorld[1] * u.projectionY * size.height());
  return std::max(rx, ry) * 0.25 / u.centerWorld[2];
}

int alphaAt(const QImage& image, QPointF at) {
  return qAlpha(
      image.pixel(std::clamp(int(at.x()), 0, image.width() - 1), std::clamp(int(at.y()), 0, image.height() - 1)));
}

TEST(WarpGalleryView, BuiltInLibraryHoldsTheFourFunctions) {
  UiHarness::instance();
  const WarpGalleryShaderLibrary library(WarpGalleryShaderLibrary::defaultFolder());
  for (const char* name : {"warpGalleryBackgroundVertex", "warpGalleryBackgroundFragment", "warpGalleryTileVertex",
                           "warpGalleryTileFragment"}) {
    const auto shader = library.function(QString::fromLatin1(name));
    ASSERT_TRUE(shader.has_value()) << name;
    EXPECT_TRUE(shader->isValid()) << name;
  }
}

TEST(WarpGalleryView, AFailedRendererLogsOnceAndLeavesAPlainView) {
  UiHarness& ui = UiHarness::instance();
  struct Case {
    std::string name;
    std::vector<QString> without;
    bool noFolder;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"no tile fragment", {"warpGalleryTileFragment"}, false,
       "Missing warp gallery Metal function: warpGalleryTileFragment."},
      {"no background vertex", {"warpGalleryBackgroundVertex", "warpGalleryTileFragment"}, false,
       "Missing warp gallery Metal function: warpGalleryBackgroundVertex."},
      {"no library folder", {}, true, "Could not load the Metal shader library for the warp gallery."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryCopy copy(c.without);
    if (c.noFolder) std::filesystem::remove_all(copy.folder);
    LogCapture log;
    GalleryWindow gallery({{"shaderLibrary", copy.path()}, {"messages", fixtureDeck()}});
    ASSERT_TRUE(gallery.item);
    EXPECT_FALSE(gallery.item->available());
    ASSERT_TRUE(gallery.item->constructionError().has_value());
    EXPECT_EQ(gallery.item->constructionError()->description(), c.description);
    ASSERT_TRUE(ui.showAndExpose(gallery.window));
    ui.advance(1s);
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warp_gallery_renderer_unavailable error=" + c.description), std::string::npos) << lines[0];
    // The plain view draws nothing: the translucent window stays clear.
    const auto stats = testing::ui::regionStats(gallery.grab());
    EXPECT_EQ(stats.maxLuminance, 0);
    EXPECT_EQ(qAlpha(gallery.grab().pixel(360, 244)), 0);
  }
}

TEST(WarpGalleryView, AnInactiveApplicationAndAHiddenWindowReachTheCore) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow gallery({{"messages", fixtureDeck()}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  ui.advance(1s);
  const auto& f = gallery.state().fields();
  EXPECT_GT(f.fieldTime, 0.9f);

  ui.platform().setApplicationActive(false);
  ui.processEvents();
  EXPECT_TRUE(f.pauseStart.has_value());
  EXPECT_FALSE(gallery.item->renderer()->isTicking());
  const float pausedAt = f.fieldTime;
  ui.advance(2s);
  EXPECT_EQ(f.fieldTime, pausedAt);
  ui.platform().setApplicationActive(true);
  ui.processEvents();
  EXPECT_FALSE(f.pauseStart.has_value());
  EXPECT_NEAR(f.accumulatedPause, 2.0, 0.05);
  ui.advance(500ms);
  EXPECT_GT(f.fieldTime, pausedAt + 0.4f);

  // A hidden window's frames are skipped: the field stands still.
  gallery.window.hide();
  ui.processEvents();
  const float hiddenAt = f.fieldTime;
  ui.advance(2s);
  EXPECT_EQ(f.fieldTime, hiddenAt);
  EXPECT_FALSE(gallery.state().frame().drawn);
}

// The body entries of the last frame drawn with at least `minOpacity` whose centre lies inside.
std::vector<WarpGalleryDrawState> visibleBodies(const WarpGalleryFrame& frame, QSizeF size, float minOpacity) {
  std::vector<WarpGalleryDrawState> bodies;
  for (const auto& entry : frame.drawList) {
    const QPointF c = projectedCentre(entry, size);
    if (entry.layerOrder == 0 && entry.uniforms.opacity >= minOpacity && c.x() >= 4 && c.y() >= 4 &&
        c.x() < size.width() - 4 && c.y() < size.height() - 4) {
      bodies.push_back(entry);
    }
  }
  return bodies;
}

TEST(WarpGalleryView, AfterTheEntranceTilesHaveInkAndTheRestIsClear) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow gallery({{"messages", fixtureDeck()}, {"prefersReducedMotion", true}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  ui.advance(3s);
  const QImage image = gallery.grab();
  const QSizeF size(kWindowSize);
  const WarpGalleryFrame& frame = gallery.item->renderer()->lastFrame();
  const auto bodies = visibleBodies(frame, size, 0.5f);
  ASSERT_GE(bodies.size(), 4u);
  for (const auto& body : bodies) {
    const QPointF c = projectedCentre(body, size);
    EXPECT_GT(alphaAt(image, c), 40) << "no ink at " << c.x() << "," << c.y();
  }
  // Every pixel well away from every entry is fully transparent.
  int checked = 0;
  for (int y = 2; y < image.height(); y += 6) {
    for (int x = 2; x < image.width(); x += 6) {
      bool nearTile = false;
      for (const auto& entry : frame.drawList) {
        const QPointF c = projectedCentre(entry, size);
        if (std::hypot(c.x() - x, c.y() - y) < projectedHalfExtent(entry, size) * 1.2 + 3) nearTile = true;
      }
      if (nearTile) continue;
      ++checked;
      ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << "ink at " << x << "," << y;
    }
  }
  EXPECT_GT(checked, 2000);
}

// Stages tiles showing deck messages on a held, unmoving gallery, draws one frame and grabs it.
struct StagedGallery {
  StagedGallery() : gallery({{"messages", fixtureDeck()}, {"prefersReducedMotion", true}, {"isHeld", true}}) {}
  // A flat tile of the deck message `index` at depth `depth` ahead, at disc place (nx, ny).
  WarpGalleryTile tile(int index, float nx, float ny, float depth, float worldHeight) {
    WarpTunnelMessage message;
    message.id = "deck-" + std::to_string(index);
    const auto& pool = gallery.state().fields().messagePool;
    for (const auto& m : pool) {
      if (m.id == message.id) message = m;
    }
    WarpGalleryTile t;
    t.nx = nx;
    t.ny = ny;
    t.baseZ = gallery.state().fields().camZ + depth;
    t.worldHeight = worldHeight;
    t.wrapIndex = 0;
    t.message = message;
    t.asset = *gallery.state().asset(message);
    t.bornAtFieldTime = -1000;
    t.fade = 1;
    return t;
  }
  void stage(std::vector<WarpGalleryTile> tiles) {
    auto& f = gallery.state().fields();
    f.messagePool.clear();  // nothing tops the field up
    f.tiles = std::move(tiles);
    f.focusedTile.reset();
    f.focusProgress = 0;
    f.isFocusHeld = false;
    gallery.item->renderer()->drawFrame();
  }
  GalleryWindow gallery;
};

// How sharp the drawing in `region` is: the mean step in luminance between horizontal neighbours
// that are both inked, relative to the region's largest alpha (so a fainter tile is not "softer").
double sharpness(const QImage& image, QRect region) {
  int maxAlpha = 0;
  double steps = 0;
  int pairs = 0;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x < region.right(); ++x) {
      const QRgb a = image.pixel(x, y), b = image.pixel(x + 1, y);
      maxAlpha = std::max(maxAlpha, qAlpha(a));
      if (qAlpha(a) <= 8 || qAlpha(b) <= 8) continue;
      steps += std::abs(qGray(a) - qGray(b));
      ++pairs;
    }
  }
  return pairs && maxAlpha ? steps / pairs * 255.0 / maxAlpha : 0;
}

TEST(WarpGalleryView, ANearTileHasSofterEdgesThanOneAtDepthFour) {
  UiHarness& ui = UiHarness::instance();
  StagedGallery staged;
  ASSERT_TRUE(staged.gallery.item && staged.gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(staged.gallery.window));
  ui.advance(2s);
  // The same size on screen: the far one is four times as large in the world.
  staged.stage({staged.tile(1, -0.2f, 0, 1.0f, 0.15f), staged.tile(1, 0.8f, 0, 4.0f, 0.6f)});
  const QImage image = staged.gallery.grab();
  const auto& list = staged.gallery.item->renderer()->lastFrame().drawList;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_GT(list[2].fragment.blur, 0.03f);  // the near body, drawn after the far one
  EXPECT_EQ(list[0].fragment.blur, 0.0f);
  const QRect nearRegion(0, 0, 360, 488);
  const QRect farRegion(360, 0, 360, 488);
  const double nearSharpness = sharpness(image, nearRegion);
  const double farSharpness = sharpness(image, farRegion);
  EXPECT_LT(nearSharpness, farSharpness * 0.5) << nearSharpness << " vs " << farSharpness;
  EXPECT_GT(testing::ui::regionStats(image, farRegion).maxLuminance, 0);
}

// The inked run through `centre` along the row: its width in pixels.
int inkedWidth(const QImage& image, QPointF centre) {
  const int y = int(centre.y());
  int left = int(centre.x()), right = int(centre.x());
  while (left > 0 && qAlpha(image.pixel(left - 1, y)) > 8) --left;
  while (right < image.width() - 1 && qAlpha(image.pixel(right + 1, y)) > 8) ++right;
  return right - left + 1;
}

TEST(WarpGalleryView, AClickedTileGrowsHalfAgainWhileTheOthersDim) {
  UiHarness& ui = UiHarness::instance();
  StagedGallery staged;
  ASSERT_TRUE(staged.gallery.item && staged.gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(staged.gallery.window));
  ui.advance(2s);
  staged.stage({staged.tile(2, -0.45f, 0.3f, 3.0f, 0.2f), staged.tile(4, 0.5f, -0.5f, 3.0f, 0.2f)});
  const QSizeF size(kWindowSize);
  const auto before = staged.gallery.item->renderer()->lastFrame().drawList;
  ASSERT_EQ(before.size(), 4u);
  const QImage first = staged.gallery.grab();
  const QPointF a = projectedCentre(before[0], size);
  const QPointF b = projectedCentre(before[1], size);  // equal depths: both bodies, then both texts
  ASSERT_LT(a.x(), b.x());
  const int widthBefore = inkedWidth(first, a);
  const int alphaOtherBefore = alphaAt(first, b);

  const QPoint global = staged.gallery.item->mapToGlobal(a).toPoint();
  EXPECT_TRUE(staged.gallery.state().handleClick({double(global.x()), double(global.y())}));
  staged.gallery.item->renderer()->drawFrame();  // reduced motion: the focus is complete at once
  const QImage second = staged.gallery.grab();
  const int widthAfter = inkedWidth(second, a);
  EXPECT_NEAR(double(widthAfter) / widthBefore, 1.5, 0.08) << widthBefore << " -> " << widthAfter;
  // Dimmed to 0.38 of its opacity; body and text layers over each other keep a little more coverage.
  EXPECT_NEAR(double(alphaAt(second, b)) / alphaOtherBefore, 0.4, 0.07);
}

TEST(WarpGalleryView, DuringHyperspaceTilesStretchTowardsTheCentre) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow gallery({{"messages", fixtureDeck()}, {"prefersReducedMotion", true}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  ui.advance(3s);
  gallery.item->setProperty("finaleTrigger", 1);
  gallery.item->applyPendingUpdate();
  ASSERT_TRUE(gallery.state().finaleRuns());
  ui.advance(1300ms);
  const QImage image = gallery.grab();
  const QSizeF size(kWindowSize);
  const QPointF middle(size.width() / 2, size.height() / 2);
  int stretched = 0, measured = 0;
  std::string seen;
  for (const auto& body : visibleBodies(gallery.item->renderer()->lastFrame(), size, 0.15f)) {
    const float smear = std::hypot(body.fragment.smear[0], body.fragment.smear[1]);
    const QPointF c = projectedCentre(body, size);
    const double distance = std::hypot(c.x() - middle.x(), c.y() - middle.y());
    seen += std::to_string(smear) + "@" + std::to_string(distance) + " ";
    if (smear < 0.08f || distance < 30) continue;
    ++measured;
    // Ink along the ray to the centre against the ray away from it, from the tile's centre.
    const QPointF inward = (middle - c) / distance;
    const auto run = [&](QPointF direction) {
      int length = 0;
      for (int step = 1; step < 400; ++step) {
        const QPointF at = c + direction * step;
        if (at.x() < 0 || at.y() < 0 || at.x() >= size.width() || at.y() >= size.height()) break;
        if (alphaAt(image, at) <= 8) break;
        length = step;
      }
      return length;
    };
    if (run(inward) > run(-inward) * 1.1) ++stretched;
  }
  ASSERT_GE(measured, 3) << seen;
  EXPECT_GE(stretched, measured * 2 / 3) << stretched << " of " << measured;
}

// At full smear each tile trails one streak towards the centre, not the bubble again and again as
// separate copies (samples spaced too far apart along the trail). With PANDREL_KEEP_GRABS naming a
// folder, the frame is kept there (over black).
TEST(WarpGalleryView, TheHyperspaceSmearIsOneStreakNotCopies) {
  UiHarness& ui = UiHarness::instance();
  StagedGallery staged;
  ASSERT_TRUE(staged.gallery.item && staged.gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(staged.gallery.window));
  ui.advance(2s);
  // Near tiles around the centre at full smear, 1.2 seconds into hyperspace.
  auto& f = staged.gallery.state().fields();
  f.finaleStyle = WarpGalleryFinaleStyle::hyperspace;
  f.finaleElapsed = 1.2f;
  f.finaleSpeed = 4.3f;
  f.finaleSmearStrength = 1;
  f.finaleBloom = 0.2f;
  staged.stage({staged.tile(1, -0.5f, 0.35f, 1.3f, 0.2f), staged.tile(2, 0.55f, 0.3f, 1.5f, 0.2f),
                staged.tile(3, -0.45f, -0.4f, 1.7f, 0.2f), staged.tile(5, 0.5f, -0.45f, 1.4f, 0.2f)});
  GalleryWindow& gallery = staged.gallery;
  const QImage image = staged.gallery.grab();
  if (const char* keep = std::getenv("PANDREL_KEEP_GRABS"); keep != nullptr && *keep != '\0') {
    std::filesystem::create_directories(keep);
    QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::black);
    QPainter(&shown).drawImage(0, 0, image);
    shown.save(QString::fromStdString((std::filesystem::path(keep) / "warp_gallery_hyperspace_streak.png").string()));
  }
  const QSizeF size(kWindowSize);
  const QPointF middle(size.width() / 2, size.height() / 2);
  int measured = 0;
  std::string seen;
  for (const auto& body : gallery.item->renderer()->lastFrame().drawList) {
    if (body.layerOrder != 0) continue;
    const QPointF c = projectedCentre(body, size);
    const double distance = std::hypot(c.x() - middle.x(), c.y() - middle.y());
    // Along rays parallel to the trail, from the middle of the tile towards the centre: copies
    // spaced apart make the ink flicker from pixel to pixel, one streak changes smoothly.
    const QPointF inward = (middle - c) / distance;
    const QPointF across(-inward.y(), inward.x());
    const int from = static_cast<int>(projectedHalfExtent(body, size) / std::max(body.fragment.expand, 1.0f));
    double steps = 0;
    int pairs = 0;
    for (int line = -6; line <= 6; line += 3) {
      int previous = -1;
      for (int step = from; step < distance * 0.6; ++step) {
        const QPointF at = c + inward * step + across * line;
        if (at.x() < 0 || at.y() < 0 || at.x() >= size.width() || at.y() >= size.height()) break;
        const QRgb pixel = image.pixel(int(at.x()), int(at.y()));
        const int value = qAlpha(pixel) > 24 ? qGray(pixel) : -1;
        if (value >= 0 && previous >= 0) {
          steps += std::abs(value - previous);
          ++pairs;
        }
        previous = value;
      }
    }
    if (pairs < 20) continue;
    ++measured;
    const double roughness = steps / pairs;
    seen += std::to_string(roughness) + " ";
    // Ten copies of the old trail flickered by more than 4 grey levels a pixel; one streak by 1 or so.
    EXPECT_LT(roughness, 2.5) << "tile at " << c.x() << "," << c.y();
  }
  EXPECT_GE(measured, 2) << seen;
}

TEST(WarpGalleryView, FramesAtFixedTimesMatchTheirReferences) {
  UiHarness& ui = UiHarness::instance();
  const testing::ui::ImageTolerance tolerance{.perChannel = 8, .maxDifferingShare = 0.01};
  GalleryWindow gallery({{"messages", fixtureDeck()}, {"prefersReducedMotion", true}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  ui.advance(2s);
  EXPECT_TRUE(testing::ui::matchesReference(gallery.grab(), "references/warp_gallery_2s.png", tolerance));
  ui.advance(3s);
  EXPECT_TRUE(testing::ui::matchesReference(gallery.grab(), "references/warp_gallery_5s.png", tolerance));
  // Hyperspace: smeared, blurred and blooming tiles.
  gallery.item->setProperty("finaleTrigger", 1);
  gallery.item->applyPendingUpdate();
  ui.advance(1300ms);
  EXPECT_TRUE(testing::ui::matchesReference(gallery.grab(), "references/warp_gallery_hyperspace.png", tolerance));

  // With the gallery's own background under the tiles.
  GalleryWindow opaque(
      {{"messages", fixtureDeck()}, {"prefersReducedMotion", true}, {"rendersTransparentBackground", false}});
  ASSERT_TRUE(opaque.item && opaque.item->available());
  ASSERT_TRUE(ui.showAndExpose(opaque.window));
  ui.advance(2s);
  EXPECT_TRUE(testing::ui::matchesReference(opaque.grab(), "references/warp_gallery_background_2s.png", tolerance));
}

TEST(WarpGalleryView, TheFinaleCounterFiresOnChangesOnly) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow gallery({{"messages", fixtureDeck()}, {"finaleTrigger", 3}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  ui.advance(500ms);
  EXPECT_FALSE(gallery.state().finaleRuns());  // the value present at creation starts nothing
  gallery.item->setProperty("finaleTrigger", 4);
  ui.processEvents();
  ASSERT_TRUE(gallery.state().finaleRuns());
  ui.advance(200ms);
  const float elapsed = gallery.state().fields().finaleElapsed;
  gallery.item->setProperty("finaleTrigger", 4);
  ui.processEvents();
  EXPECT_EQ(gallery.state().fields().finaleElapsed, elapsed);  // not started again
}

TEST(WarpGalleryView, LeavingTheFinalePresentationRestoresTheGalleryAtOnce) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow gallery({{"messages", fixtureDeck()}, {"isFinalePresentationActive", true}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  ui.advance(1s);
  int finished = 0;
  QObject::connect(gallery.item.get(), &WarpGalleryItem::finaleFinished, [&] { ++finished; });
  gallery.item->setProperty("finaleTrigger", 1);
  ui.processEvents();
  for (int i = 0; i < 300 && !finished; ++i) ui.advance(20ms);
  ASSERT_EQ(finished, 1);
  ASSERT_TRUE(gallery.state().finaleRuns());  // the leftovers wait for their restore
  EXPECT_TRUE(gallery.state().fields().tiles.empty());
  // Another change while the presentation is active leaves them; ending it restores them now.
  gallery.item->setProperty("isHeld", true);
  ui.processEvents();
  EXPECT_TRUE(gallery.state().finaleRuns());
  gallery.item->setProperty("isFinalePresentationActive", false);
  ui.processEvents();
  EXPECT_FALSE(gallery.state().finaleRuns());
  ui.advance(100ms);  // the entrance fills the tunnel again
  EXPECT_FALSE(gallery.state().fields().tiles.empty());
}

TEST(WarpGalleryView, WheelLinesReachTheRendererTimesTenAndPixelsAsTheyAre) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow gallery({{"messages", fixtureDeck()}, {"acceptsInput", true}});
  ASSERT_TRUE(gallery.item && gallery.item->available());
  ASSERT_TRUE(gallery.item->hasInputFilter());
  ASSERT_TRUE(ui.showAndExpose(gallery.window));
  auto& f = gallery.state().fields();
  const QPointF at(360, 244);
  const auto scroll = [&](QPoint pixels, QPoint angle) {
    f.scrollVelocity = 0;
    QWheelEvent wheel(at, gallery.item->mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(&gallery.window, &wheel);
    return f.scrollVelocity;
  };
  // The core adds 0.011 of the delta to the scroll velocity: 1.5 lines (180 eighths of a degree)
  // arrive as 15, precise pixel deltas as they are.
  EXPECT_FLOAT_EQ(scroll({}, {0, 180}), 15 * 0.011f);
  EXPECT_FLOAT_EQ(scroll({0, 7}, {0, 84}), 7 * 0.011f);
}

TEST(WarpGalleryView, AClickOnATileIsConsumedAndElsewhereReachesTheWindow) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow input(
      {{"messages", fixtureDeck()}, {"acceptsInput", true}, {"prefersReducedMotion", true}, {"isHeld", true}});
  ASSERT_TRUE(input.item && input.item->available());
  ASSERT_TRUE(ui.showAndExpose(input.window));
  ui.advance(2s);
  const auto& list = input.item->renderer()->lastFrame().drawList;
  ASSERT_FALSE(list.empty());
  const QSizeF size(kWindowSize);
  // The nearest body (last in the list) at its centre, and a corner far from every tile.
  const WarpGalleryDrawState* nearest = nullptr;
  for (const auto& entry : list) {
    if (entry.layerOrder == 0) nearest = &entry;
  }
  ASSERT_TRUE(nearest);
  const auto press = [&](QPointF at) {
    QMouseEvent event(QEvent::MouseButtonPress, at, input.item->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&input.window, &event);
  };
  // A consumed press never reaches the window's items.
  struct Probe : QObject {
    int presses = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonPress) ++presses;
      return false;
    }
  } probe;
  input.window.installEventFilter(&probe);
  press(projectedCentre(*nearest, size));
  EXPECT_EQ(probe.presses, 0);
  EXPECT_TRUE(input.state().fields().isFocusHeld);
  press(QPointF(5, 5));
  EXPECT_EQ(probe.presses, 1);
}

TEST(WarpGalleryView, WithoutInputNoFilterAndAFailedRendererStillFinishesItsFinale) {
  UiHarness& ui = UiHarness::instance();
  GalleryWindow plain({{"messages", fixtureDeck()}});
  ASSERT_TRUE(plain.item && plain.item->available());
  EXPECT_FALSE(plain.item->hasInputFilter());

  LibraryCopy copy({});
  std::filesystem::remove_all(copy.folder);
  GalleryWindow failed({{"shaderLibrary", copy.path()}, {"acceptsInput", true}});
  ASSERT_TRUE(failed.item);
  EXPECT_FALSE(failed.item->available());
  EXPECT_FALSE(failed.item->hasInputFilter());
  int finished = 0;
  QObject::connect(failed.item.get(), &WarpGalleryItem::finaleFinished, [&] { ++finished; });
  failed.item->setProperty("finaleTrigger", 1);
  failed.item->applyPendingUpdate();
  EXPECT_EQ(finished, 0);  // a turn later
  ui.processEvents();
  EXPECT_EQ(finished, 1);
  ui.advance(1s);
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace pandrel::warp
