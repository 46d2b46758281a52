// What a frame of the stamp row costs while its cards peel in. Run under an X display (for example
// `xvfb-run -s "-screen 0 1600x1000x24 +extension GLX" build/bench/bench/stamps/stamp_peel_bench`);
// the harness brings up Qt with the bundled font and the basic render loop.
//
// A frame is what the row's window does when its cards' progress moves: the three cards (scale
// 0.92, as the row places them) synchronised into the scene graph and the window rendered (by
// Mesa's llvmpipe on a test desktop, so on the benchmark's own CPU) and read back. The reference
// renders the three cards at rest; the benchmark of interest renders them mid-peel (the stuck part,
// the contact shadow, the flap's shadow, the turned flap and its shading) and reports its time as
// "vs_at_rest" (the aim is at most 3) and, as "sync_ms", the part of it the cards take on the GUI
// thread while the scene graph synchronises (where an item updates its node): the share of a
// frame that the window's other items wait for. Both start from faces already painted, as they
// are on screen (a face is painted again only when what it shows changes).
#include <array>
#include <chrono>

#include <QQuickItem>
#include <QQuickWindow>
#include <benchmark/benchmark.h>

#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_peel_item.h"
#include "testing/ui/ui_harness.h"

namespace {

using pandrel::screens::stamps::StampCardPeelItem;

double atRestSeconds = 0;  // mean time of the reference, measured first

// The row's three cards in a window of the row's size, shown, each face painted once.
struct Row {
  Row() {
    window.resize(900, 560);
    window.setColor(QColor(24, 26, 40));
    const QVariant summary = QVariant::fromValue(pandrel::screens::stamps::stampCardFixtureSummary());
    const StampCardPeelItem::Variant variants[] = {StampCardPeelItem::MostTexted, StampCardPeelItem::Lifetime,
                                                   StampCardPeelItem::BestYear};
    for (std::size_t i = 0; i < cards.size(); ++i) {
      auto* card = new StampCardPeelItem(window.contentItem());
      card->setVariant(variants[i]);
      card->setSummary(summary);
      card->setFaceScale(0.92);
      card->setCurlFromTop(i != 1);
      card->setPostmarkDate(QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC));
      card->setPosition(QPointF(91 + 250.0 * static_cast<double>(i) - card->margin(), 110 - card->margin()));
      cards[i] = card;
    }
    if (!pandrel::testing::ui::UiHarness::instance().showAndExpose(window)) qFatal("the row's window was not exposed");
    frame();
  }
  void setProgress(double progress) {
    for (StampCardPeelItem* card : cards) card->setPeelProgress(progress);
  }
  QImage frame() { return pandrel::testing::ui::UiHarness::instance().grab(window); }

  QQuickWindow window;
  std::array<StampCardPeelItem*, 3> cards{};  // owned by the window's content item
};

double timedFrames(benchmark::State& state, Row& row, double progressFrom, double progressTo) {
  double total = 0;
  std::int64_t n = 0;
  std::chrono::steady_clock::time_point syncStart;
  double syncing = 0;
  const QMetaObject::Connection before = QObject::connect(
      &row.window, &QQuickWindow::beforeSynchronizing, &row.window, [&] { syncStart = std::chrono::steady_clock::now(); }, Qt::DirectConnection);
  const QMetaObject::Connection after = QObject::connect(
      &row.window, &QQuickWindow::afterSynchronizing, &row.window,
      [&] { syncing += std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count(); },
      Qt::DirectConnection);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The progress moves every frame, as it does during the entrance.
    row.setProgress(progressFrom + (progressTo - progressFrom) * static_cast<double>(n++ % 60) / 60);
    const QImage image = row.frame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(image.constBits());
  }
  QObject::disconnect(before);
  QObject::disconnect(after);
  state.counters["sync_ms"] = syncing * 1000 / static_cast<double>(state.iterations());
  return total / static_cast<double>(state.iterations());
}

void BM_ThreeCardsAtRest(benchmark::State& state) {
  Row row;
  atRestSeconds = timedFrames(state, row, 1, 1);
}

void BM_ThreeCardsPeeling(benchmark::State& state) {
  Row row;
  const double seconds = timedFrames(state, row, 0.16, 0.93);
  if (atRestSeconds > 0) state.counters["vs_at_rest"] = seconds / atRestSeconds;
  for (const StampCardPeelItem* card : row.cards) {
    if (card->facePaintCount() != 1) state.SkipWithError("a face was painted again during the peel");
  }
}

}  // namespace

BENCHMARK(BM_ThreeCardsAtRest)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ThreeCardsPeeling)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  pandrel::testing::ui::UiHarness::instance();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
