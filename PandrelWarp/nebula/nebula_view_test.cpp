// The nebula under Xvfb: construction failures (black view, one log line), the reference frame at a
// fixed random offset, motion over virtual time, pauses, and the dark mask.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "nebula/nebula_renderer.h"
#include "nebula/nebula_shader_library.h"
#include "runtime/notification_center.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/log_capture.h"
#include "testing/ui/ui_harness.h"

// Pulls in the statically linked QML plugin, so that the engine can resolve the import used by
// NebulaWindow.
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)

namespace pandrel::warp {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiHarness;
using testing::ui::LogCapture;

// Has to stay within the 0 to 2^53 that reseedWith() accepts. Changing it changes the picture that
// the reference image is compared with.
constexpr std::uint64_t kFixedDraw = 1234567890123ull;  // a fixed random offset for the references

// A window of `size` whose content is one NebulaView.
struct NebulaWindow {
  // The properties are passed as initial ones, so they are set before the renderer constructs
  // itself. That is how a test gives it another shader folder or a first transition value.
  explicit NebulaWindow(QVariantMap properties = {}, QSize size = {720, 488}) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import PandrelWarp.Nebula\nNebulaView {}", QUrl());
    view.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(properties)));
    if (!view) {
      // ADD_FAILURE does not end the test, and renderer stays null after this return, so a test
      // that could get here should check it before use.
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    window.resize(size);
    // This sets only the visual parent, which makes the view appear in the window; the unique_ptr
    // still owns it.
    view->setParentItem(window.contentItem());
    view->setSize(size);
    renderer = view->property("renderer").value<NebulaRenderer*>();
  }
  // The view goes first, while the window it is shown in and the engine that made it still exist.
  ~NebulaWindow() { view.reset(); }
  QImage grab() { return UiHarness::instance().grab(window); }

  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view;
  NebulaRenderer* renderer = nullptr;
};

// A copy of the built-in library on disk, without the functions named, and with others spoiled.
std::filesystem::path libraryCopy(const std::string& name, const std::vector<QString>& without,
                                  const std::vector<QString>& spoiled = {}) {
  const auto folder = std::filesystem::temp_directory_path() / ("pandrel-nebula-" + name);
  // The folder name is the same on every run, and QFile::copy refuses to overwrite, so files left
  // by an earlier run would make the copies fail.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const QDir source(NebulaShaderLibrary::defaultFolder());
  for (const QString& file : source.entryList(QDir::Files)) {
    // Takes the part before the first dot, so "nebulaVertex.qsb" is matched as "nebulaVertex".
    const QString function = file.section('.', 0, 0);
    if (std::find(without.begin(), without.end(), function) != without.end()) continue;
    const QString target = QString::fromStdString((folder / file.toStdString()).string());
    if (std::find(spoiled.begin(), spoiled.end(), function) != spoiled.end()) {
      // The file exists but holds no shader, which leads the renderer to the pipeline creation
      // error instead of the missing function one.
      QFile out(target);
      EXPECT_TRUE(out.open(QIODevice::WriteOnly));
      out.write("not a shader");
    } else {
      EXPECT_TRUE(QFile::copy(source.filePath(file), target));
    }
  }
  return folder;
}

bool allOpaqueBlack(const QImage& image) {
  const auto stats = testing::ui::regionStats(image);
  return stats.maxLuminance == 0 && stats.distinctColors == 1;
}

TEST(NebulaView, BuiltInLibraryHoldsEveryFunction) {
  UiHarness::instance();
  const NebulaShaderLibrary library(NebulaShaderLibrary::defaultFolder());
  // The shared vertex function and the five fragments from the renderer's pipeline table; a
  // function added there belongs here too.
  for (const char* name : {"nebulaVertex", "nebulaBackgroundFragment", "nebulaConicShapeFragment", "nebulaBlurFragment",
                           "nebulaMainFragment", "nebulaDarkEllipseFragment"}) {
    const auto shader = library.function(QString::fromLatin1(name));
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(shader.has_value()) << name;
    EXPECT_TRUE(shader->isValid()) << name;
  }
}

TEST(NebulaView, AFailedConstructionLogsItsReasonAndShowsBlack) {
  UiHarness& ui = UiHarness::instance();
  // The description is the full text of the stored error, while the reason is the short word
  // written to the log line.
  struct Case {
    std::string name;
    std::filesystem::path library;
    std::string description;
    std::string reason;
  };
  // Each case stops construct() at a different point. Without the main fragment, three pipelines
  // are looked up successfully before the fourth fails; without the vertex function, the first
  // round already fails.
  const std::vector<Case> cases = {
      {"missing main fragment", libraryCopy("no-main", {"nebulaMainFragment"}),
       "Missing Metal function: nebulaMainFragment.", "missing_function"},
      {"missing vertex", libraryCopy("no-vertex", {"nebulaVertex"}), "Missing Metal function: nebulaVertex.",
       "missing_function"},
      {"unusable blur", libraryCopy("bad-blur", {}, {"nebulaBlurFragment"}),
       "Failed to create pipeline for nebulaBlurFragment.", "pipeline_creation"},
      {"no library", std::filesystem::temp_directory_path() / "pandrel-nebula-none", "Could not load Metal shader library.",
       "missing_library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts before the window is made, because the renderer logs while its view is
    // being created.
    LogCapture log;
    NebulaWindow nebula({{"shaderLibrary", QString::fromStdString(c.library.string())}});
    ASSERT_NE(nebula.renderer, nullptr);
    EXPECT_FALSE(nebula.renderer->available());
    ASSERT_TRUE(nebula.renderer->constructionError().has_value());
    EXPECT_EQ(nebula.renderer->constructionError()->description(), c.description);
    const auto lines = log.snapshot();
    // Exactly one line is expected: construct() gives up at the first error and does not try
    // again.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("nebula_renderer_unavailable reason=" + c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(":app]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" error "), std::string::npos) << lines[0];

    ASSERT_TRUE(ui.showAndExpose(nebula.window));
    // The second of virtual time shows that the view stays black, not merely that it starts that
    // way.
    ui.advance(1s);
    EXPECT_TRUE(allOpaqueBlack(nebula.grab()));
  }
}

TEST(NebulaView, FrameAtFiveSecondsMatchesItsReference) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula;
  ASSERT_TRUE(nebula.renderer && nebula.renderer->available());
  // Seeding before the window is shown fixes the offset for frames drawn while it comes up; the
  // second call then restarts the time.
  nebula.renderer->reseedWith(kFixedDraw);
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  nebula.renderer->reseedWith(kFixedDraw);  // t counts from here
  ui.advance(5s);
  const QImage frame = nebula.grab();
  // The timeline's time includes the random offset, so subtracting that leaves just the 5 seconds
  // advanced since the reseed.
  EXPECT_NEAR(nebula.renderer->state()->timeline().time(
                  runtime::secondsOf(ui.clock().now().time_since_epoch())) -
                  NebulaTimeline::randomOffsetFor(kFixedDraw),
              5.0, 1e-6);
  // The share allows small rendering differences: at a pixel ratio of 1 the frame has 720 × 488 =
  // 351,360 pixels, of which about 3,513 may exceed the channel tolerance.
  EXPECT_TRUE(testing::ui::matchesReference(frame, "references/nebula_5s.png", {.perChannel = 8, .maxDifferingShare = 0.01}));
}

TEST(NebulaView, FramesOneSecondApartDifferAndAreNotFlat) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula;
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  nebula.renderer->reseedWith(kFixedDraw);
  ui.advance(2s);
  const QImage first = nebula.grab();
  ui.advance(1s);
  const QImage second = nebula.grab();
  for (const QImage* frame : {&first, &second}) {
    const auto stats = testing::ui::regionStats(*frame);
    // These limits rule out a flat or nearly black picture in either frame, so the comparison
    // below is between two real pictures.
    EXPECT_GT(stats.luminanceDeviation, 4.0);
    EXPECT_GT(stats.distinctColors, 500);
    EXPECT_GT(stats.meanLuminance, 8.0);
  }
  // The clouds drift: at least a fifth of the pixels move visibly within one second.
  EXPECT_GT(testing::ui::differingShare(first, second, 3), 0.2);
}

TEST(NebulaView, StoppedAnimationGivesIdenticalFrames) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula;
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  ui.advance(1s);
  nebula.view->setProperty("isAnimating", false);
  // About three beats at 30 frames a second, enough for the pause to take effect before the first
  // picture is taken.
  ui.advance(100ms);
  const QImage first = nebula.grab();
  ui.advance(1s);
  EXPECT_EQ(testing::ui::differingShare(first, nebula.grab()), 0.0);
  // Shows that the frames were equal because the timeline is paused, not because the picture
  // happened to stand still.
  EXPECT_TRUE(nebula.renderer->state()->timeline().pauseStartTimestamp().has_value());
}

TEST(NebulaView, AWindowHiddenTenSecondsShowsTheFrameItHad) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula;
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  nebula.renderer->reseedWith(kFixedDraw);
  ui.advance(1s);
  const QImage before = nebula.grab();
  // Reads the same clock as the renderer's now(), so the results can be passed to the timeline
  // directly.
  const auto nowSeconds = [&] { return runtime::secondsOf(ui.clock().now().time_since_epoch()); };
  const double t = nebula.renderer->state()->timeline().time(nowSeconds());

  nebula.window.hide();
  // Delivers the hide event and the pause check it queues. Without this, the 10 seconds could
  // begin before the pause is recorded.
  ui.processEvents();
  ui.advance(10s);
  EXPECT_NEAR(nebula.renderer->state()->timeline().time(nowSeconds()), t, 1e-6);
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  // The time must also be unchanged after resuming: the 10 seconds hidden are left out, so the
  // animation does not jump.
  EXPECT_NEAR(nebula.renderer->state()->timeline().time(nowSeconds()), t, 1e-6);
  EXPECT_LT(testing::ui::differingShare(before, nebula.grab(), 2), 0.001);
}

TEST(NebulaView, AnInactiveApplicationPausesAndAnotherWindowDoesNot) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula;
  // A second window with its own renderer, so that its hiding can be told apart from an event of
  // the first window.
  NebulaWindow other({}, {120, 80});
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  ASSERT_TRUE(ui.showAndExpose(other.window));
  ui.advance(1s);
  const auto nowSeconds = [&] { return runtime::secondsOf(ui.clock().now().time_since_epoch()); };
  const NebulaTimeline& timeline = nebula.renderer->state()->timeline();

  // Another window going away changes nothing here.
  other.window.hide();
  ui.processEvents();
  EXPECT_FALSE(timeline.pauseStartTimestamp().has_value());

  const double t = timeline.time(nowSeconds());
  ui.platform().setApplicationActive(false);  // posts the did-resign-active notification
  // The renderer observes the notification through the main queue, so the pause appears only once
  // the queue has run.
  ui.processEvents();
  EXPECT_TRUE(timeline.pauseStartTimestamp().has_value());
  ui.advance(10s);
  ui.platform().setApplicationActive(true);
  ui.processEvents();
  EXPECT_FALSE(timeline.pauseStartTimestamp().has_value());
  EXPECT_NEAR(timeline.time(nowSeconds()), t, 1e-6);
}

TEST(NebulaView, DarkMaskLowersTheMeanLuminance) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow plain;
  NebulaWindow masked({{"showsDarkMask", true}});
  ASSERT_TRUE(ui.showAndExpose(plain.window));
  ASSERT_TRUE(ui.showAndExpose(masked.window));
  // Both get the same draw with no time advanced in between, so the mask is the only intended
  // difference between the pictures.
  plain.renderer->reseedWith(kFixedDraw);
  masked.renderer->reseedWith(kFixedDraw);
  ui.advance(1s);
  // The region's middle is at (260 + 100, 170 + 75) = (360, 245), practically the centre of the
  // 720 by 488 view.
  const auto plainStats = testing::ui::regionStats(plain.grab(), QRect(260, 170, 200, 150));
  const auto maskedStats = testing::ui::regionStats(masked.grab(), QRect(260, 170, 200, 150));
  EXPECT_GT(plainStats.meanLuminance, 8.0);
  EXPECT_LT(maskedStats.meanLuminance, plainStats.meanLuminance * 0.6);
  EXPECT_GT(maskedStats.luminanceDeviation, 0.5);  // darkened, not blanked
}

TEST(NebulaView, TransitionTargetsAreClampedAndNotRestartedByRepeats) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula({{"transitionProgress", 1.5}});
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  const NebulaTimeline& timeline = nebula.renderer->state()->timeline();
  EXPECT_FLOAT_EQ(timeline.transitionProgress(), 1.5f);  // the first value is kept as given
  EXPECT_FLOAT_EQ(timeline.targetTransitionProgress(), 1.5f);

  struct Case {
    double value;
    float target;
  };
  // The first case falls from 1.5 to 0 and the second rises from 0 to 1, so both ends of the
  // clamping are reached by a real transition.
  for (const Case& c : {Case{-0.2, 0.0f}, Case{1.3, 1.0f}}) {
    nebula.view->setProperty("transitionProgress", c.value);
    EXPECT_FLOAT_EQ(timeline.targetTransitionProgress(), c.target) << c.value;
    // Slightly longer than the 3-second transition, so that a frame falls after its end.
    ui.advance(3100ms);
    nebula.grab();  // the transition moves with the frames drawn
    EXPECT_FLOAT_EQ(timeline.transitionProgress(), c.target) << c.value;
    EXPECT_FALSE(timeline.transitionStartTimestamp().has_value());
  }
  nebula.view->setProperty("transitionProgress", 0.5);
  const auto started = timeline.transitionStartTimestamp();
  ASSERT_TRUE(started.has_value());
  ui.advance(1s);
  // The value differs from 0.5, so it passes the setter's own equality check and reaches the
  // timeline. There the distance of 0.00005 is too small to start again, and the start time stays
  // as it was a second earlier.
  nebula.view->setProperty("transitionProgress", 0.50005);  // within 0.0001 of the target
  EXPECT_EQ(timeline.transitionStartTimestamp(), started);
}

TEST(NebulaView, TheReseedNotificationRestartsTheAnimation) {
  UiHarness& ui = UiHarness::instance();
  NebulaWindow nebula;
  ASSERT_TRUE(ui.showAndExpose(nebula.window));
  nebula.renderer->reseedWith(kFixedDraw);
  ui.advance(2s);
  // Pausing first gives the timeline a pause that the reseed then has to forget.
  nebula.view->setProperty("isAnimating", false);
  ui.advance(1s);
  ASSERT_TRUE(nebula.renderer->state()->timeline().pauseStartTimestamp().has_value());
  const double before = nebula.renderer->state()->timeline().randomTimeOffset();

  // Posting the notification, instead of calling reseedWith(), also covers the observer and its
  // system random draw.
  runtime::NotificationCenter::defaultCenter().post(kNebulaReseedNotification);
  ui.processEvents();
  const NebulaTimeline& timeline = nebula.renderer->state()->timeline();
  EXPECT_NE(timeline.randomTimeOffset(), before);
  const double now = runtime::secondsOf(ui.clock().now().time_since_epoch());
  // Exact equality works because virtual time is not advanced between the post and this reading.
  EXPECT_EQ(timeline.startTime(), now);
  // The pause before the reseed is forgotten. The view is still paused, so a window event that
  // arrives late (a slow window manager) may mark the pause again, but only from the reseed's instant.
  if (timeline.pauseStartTimestamp().has_value()) EXPECT_EQ(*timeline.pauseStartTimestamp(), now);
  EXPECT_EQ(timeline.accumulatedPauseDuration(), 0.0);
}

}  // namespace
}  // namespace pandrel::warp
