// Frame cost of the nebula at 1440 × 900. Run under an X display (for example
// `xvfb-run -s "-screen 0 1600x1000x24 +extension GLX" build/bench/bench/nebula/nebula_bench`).
//
// Every benchmark renders its window synchronously (Qt Quick's basic render loop handles the update
// request at once: polish, sync, render, swap) and waits for the GPU, so the times compare whole
// frames. The reference is one full-screen pass-through textured pass (a ShaderEffect with Qt's
// default shaders over a 1440 × 900 texture); the nebula benchmarks report their time as
// "vs_passthrough". The aim for a steady frame is at most 3.
#include <chrono>
#include <filesystem>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QtQml/qqmlextensionplugin.h>
#include <benchmark/benchmark.h>

#include "nebula/nebula_renderer.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)

namespace {

using pandrel::testing::ui::UiHarness;
constexpr QSize kSize(1440, 900);
double passThroughSeconds = 0;  // mean frame time of the reference, measured first

struct Scene {
  explicit Scene(const QByteArray& qml) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(qml, QUrl::fromLocalFile(QDir::tempPath() + "/"));
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root) qFatal("%s", qPrintable(component.errorString()));
    window.resize(kSize);
    window.setColor(Qt::black);
    root->setParentItem(window.contentItem());
    root->setSize(kSize);
    if (!UiHarness::instance().showAndExpose(window)) qFatal("the benchmark window was not exposed");
  }
  // One whole frame, now, finished on the GPU.
  void renderFrame() {
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&window, &request);
    if (auto* context = QOpenGLContext::currentContext()) context->functions()->glFinish();
  }
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
};

void reportAgainstPassThrough(benchmark::State& state, double seconds) {
  if (passThroughSeconds > 0) state.counters["vs_passthrough"] = seconds / passThroughSeconds;
}

void BM_PassThroughTexturedPass(benchmark::State& state) {
  UiHarness::instance();
  QImage noise(kSize, QImage::Format_RGB32);
  auto* random = QRandomGenerator::global();
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = random->generate() | 0xff000000u;
  }
  const QString path = QDir::tempPath() + "/pandrel-bench-texture.png";
  noise.save(path);
  Scene scene(R"(
    import QtQuick
    Item {
      Image { id: picture; source: "pandrel-bench-texture.png"; visible: false; smooth: true }
      ShaderEffect { id: pass; objectName: "pass"; anchors.fill: parent; property variant source: picture }
    })");
  auto* pass = scene.root->findChild<QQuickItem*>("pass");
  scene.renderFrame();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass->update();
    scene.renderFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  passThroughSeconds = total / static_cast<double>(state.iterations());
}

pandrel::warp::NebulaRenderer* nebulaIn(Scene& scene) {
  return scene.root->property("renderer").value<pandrel::warp::NebulaRenderer*>();
}

const QByteArray kNebulaScene = "import PandrelWarp.Nebula\nNebulaView {}";

void BM_NebulaSteadyFrame(benchmark::State& state) {
  UiHarness& ui = UiHarness::instance();
  Scene scene(kNebulaScene);
  auto* renderer = nebulaIn(scene);
  if (!renderer || !renderer->available()) qFatal("the nebula renderer is unavailable");
  ui.advance(std::chrono::milliseconds(100));
  scene.renderFrame();  // static layers drawn once
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ui.clock().advance(std::chrono::nanoseconds(1'000'000'000 / 30));  // one frame tick
    ui.mainQueue().runUntilIdle();
    scene.renderFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  reportAgainstPassThrough(state, total / static_cast<double>(state.iterations()));
}

void BM_NebulaResizeFrame(benchmark::State& state) {
  UiHarness& ui = UiHarness::instance();
  Scene scene(kNebulaScene);
  ui.advance(std::chrono::milliseconds(100));
  scene.renderFrame();
  bool smaller = false;
  double total = 0;
  for (auto _ : state) {
    // A new drawable size: the six textures are made again and the static layers redrawn.
    smaller = !smaller;
    const auto start = std::chrono::steady_clock::now();
    scene.root->setSize(smaller ? QSize(kSize.width() - 8, kSize.height() - 8) : kSize);
    ui.clock().advance(std::chrono::nanoseconds(1'000'000'000 / 30));
    ui.mainQueue().runUntilIdle();
    scene.renderFrame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  reportAgainstPassThrough(state, total / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_PassThroughTexturedPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NebulaSteadyFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NebulaResizeFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
