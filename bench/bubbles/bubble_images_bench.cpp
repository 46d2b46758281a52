// What a warp tile's bitmaps cost. Run under an X display (for example
// `xvfb-run -s "-screen 0 1600x1000x24" build/bench/bench/bubbles/bubble_images_bench`); the harness
// brings up Qt with the bundled font.
//
// The reference draws a median message's text alone, laid out as the overlay lays it out, into a
// transparent image of the overlay's size at its 4 pixels per point. The tile benchmark makes both
// bitmaps of the same message (layout with its measurements, the gel body with its shadows at 3
// pixels per point, the overlay at 4), in turns with the reference so that whatever else slows the
// machine meanwhile slows both alike, and reports its time against the reference's as
// "vs_text_alone"; the aim is at most 3, since the gallery makes up to four messages' bitmaps in a
// frame.
#include <chrono>

#include <QPainter>
#include <QPainterPathStroker>
#include <QTextLayout>
#include <benchmark/benchmark.h>

#include "bubbles/gel_bubble_renderer.h"
#include "bubbles/path_coverage.h"
#include "bubbles/warp_bubble_canvas_layout.h"
#include "core/message_bubble_geometry.h"
#include "testing/ui/ui_harness.h"

namespace {

using pandrel::warp::WarpBubbleCanvasLayout;
using pandrel::warp::WarpTunnelMessage;

// A message of median length in a curated deck: two lines in the bubble.
WarpTunnelMessage medianMessage() {
  WarpTunnelMessage message;
  message.id = "median";
  message.text = "Are we still on for dinner tomorrow? I can pick up dessert on the way over";
  message.isOutgoing = true;
  return message;
}

// The reference: the message's text alone, drawn into an image of the overlay's size.
class TextAlone {
 public:
  explicit TextAlone(const WarpTunnelMessage& message) : text_(QString::fromStdString(message.text)) {
    const WarpBubbleCanvasLayout layout(message, false);
    size_ = QSize(qCeil(layout.canvasSize.width() * 4), qCeil(layout.canvasSize.height() * 4));
    area_ = layout.toImage(layout.textRect);
  }

  // Draws it once; returns the seconds it took.
  double draw() const {
    const auto start = std::chrono::steady_clock::now();
    QImage image(size_, QImage::Format_RGBA8888_Premultiplied);
    image.setDotsPerMeterX(2835);
    image.setDotsPerMeterY(2835);
    image.fill(Qt::transparent);
    QTextLayout textLayout(text_, WarpBubbleCanvasLayout::bubbleFont(), &image);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    textLayout.setTextOption(option);
    textLayout.beginLayout();
    double y = 0;
    for (QTextLine line = textLayout.createLine(); line.isValid(); line = textLayout.createLine()) {
      line.setLeadingIncluded(true);
      line.setLineWidth(area_.width());
      line.setPosition(QPointF(0, y));
      y += line.height();
    }
    textLayout.endLayout();
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    painter.scale(4, 4);
    painter.setPen(Qt::white);
    textLayout.draw(&painter, area_.topLeft());
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  QString text_;
  QSize size_;
  QRectF area_;
};

void BM_TextAlone(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  const TextAlone reference(medianMessage());
  for (auto _ : state) state.SetIterationTime(reference.draw());
}

// Both bitmaps, each time after the reference once; the time reported is the bitmaps' alone.
void BM_TileBitmaps(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  const WarpTunnelMessage message = medianMessage();
  const TextAlone reference(message);
  double tiles = 0, texts = 0;
  for (auto _ : state) {
    texts += reference.draw();
    const auto start = std::chrono::steady_clock::now();
    auto images = pandrel::warp::makeBubbleImages(message);
    if (!images) state.SkipWithError("no bitmaps");
    benchmark::DoNotOptimize(images);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    tiles += seconds;
  }
  if (texts > 0) state.counters["vs_text_alone"] = tiles / texts;
}

// The parts of the tile's cost, for finding where it goes.
void BM_LayoutOnly(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  const WarpTunnelMessage message = medianMessage();
  for (auto _ : state) benchmark::DoNotOptimize(WarpBubbleCanvasLayout(message, false).canvasSize);
}

void BM_BodyOnly(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  const WarpBubbleCanvasLayout layout(medianMessage(), false);
  for (auto _ : state) benchmark::DoNotOptimize(layout.renderBodyImage());
}

void BM_OverlayOnly(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  const WarpBubbleCanvasLayout layout(medianMessage(), false);
  for (auto _ : state) benchmark::DoNotOptimize(layout.renderTextImage());
}

// The antialiased coverage of a body's outline and of its two strokes, as the body drawing works
// them out (a body drawn narrow, at 3 pixels per point).
void BM_OutlineCoverage(benchmark::State& state) {
  const double s = WarpBubbleCanvasLayout::bubbleScale;
  const QPainterPath outline =
      pandrel::warp::toPainterPath(pandrel::warp::MessageBubbleGeometry::combinedPath({9, 9, 100, 55}, true, true, s));
  QPainterPathStroker rim;
  rim.setWidth(2 * s);
  QPainterPathStroker edge;
  edge.setWidth(0.6 * s);
  edge.setCurveThreshold(1.0 / 30);
  const QPainterPath paths[] = {outline, rim.createStroke(outline), edge.createStroke(outline)};
  pandrel::warp::PathCoverage coverage;
  const QTransform three = QTransform::fromScale(3, 3);
  for (auto _ : state) {
    for (const QPainterPath& path : paths) {
      coverage.rasterize(path, three, QRect(0, 0, 360, 240));
      benchmark::DoNotOptimize(coverage.bounds());
    }
  }
}

}  // namespace

BENCHMARK(BM_TextAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseManualTime();
BENCHMARK(BM_TileBitmaps)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseManualTime();

BENCHMARK(BM_LayoutOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutlineCoverage)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
