// What a frame of the stamp row costs while its cards peel in. Run under an X display (for example
// `xvfb-run -s "-screen 0 1600x1000x24" build/bench/bench/stamps/stamp_peel_bench`); the harness
// brings up Qt with the bundled font.
//
// A frame is what each card's item paints when the scene asks it to: its texture cleared, the face's
// two shadows and the face itself, at 2 pixels per point. The reference paints the three cards at
// rest; the benchmark of interest paints them mid-peel (the stuck part, the contact shadow, the
// flap's shadow, the turned flap and its shading) and reports its time as "vs_at_rest"; the aim is at
// most 3. Both draw the faces from the images each card keeps, painted once before the timing, as
// they are on screen (a face is painted again only when what it shows changes).
#include <array>
#include <chrono>
#include <memory>

#include <QPainter>
#include <benchmark/benchmark.h>

#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_peel_item.h"
#include "testing/ui/ui_harness.h"

namespace {

using pandrel::screens::stamps::StampCardPeelItem;

constexpr double kRatio = 2;
double atRestSeconds = 0;  // mean time of the reference, measured first

// The row's three cards at scale 0.92, each with its face image already painted.
struct Row {
  Row() {
    const QVariant summary = QVariant::fromValue(pandrel::screens::stamps::stampCardFixtureSummary());
    const StampCardPeelItem::Variant variants[] = {StampCardPeelItem::MostTexted, StampCardPeelItem::Lifetime,
                                                   StampCardPeelItem::BestYear};
    for (std::size_t i = 0; i < cards.size(); ++i) {
      cards[i] = std::make_unique<StampCardPeelItem>();
      cards[i]->setVariant(variants[i]);
      cards[i]->setSummary(summary);
      cards[i]->setFaceScale(0.92);
      cards[i]->setCurlFromTop(i != 1);
      cards[i]->setPostmarkDate(QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC));
    }
    frame();
  }
  void setProgress(double progress) {
    for (auto& card : cards) card->setPeelProgress(progress);
  }
  // One frame: every card's texture cleared and painted.
  void frame() {
    for (auto& card : cards) {
      QImage& texture = textures[&card - cards.data()];
      const QSize size = (QSizeF(card->width(), card->height()) * kRatio).toSize();
      if (texture.size() != size) {
        texture = QImage(size, QImage::Format_ARGB32_Premultiplied);
        texture.setDevicePixelRatio(kRatio);
      }
      texture.fill(Qt::transparent);
      QPainter painter(&texture);
      painter.translate(card->margin(), card->margin());
      card->paintCard(painter, kRatio);
    }
  }
  std::array<std::unique_ptr<StampCardPeelItem>, 3> cards;
  std::array<QImage, 3> textures;
};

double timedFrames(benchmark::State& state, Row& row, double progressFrom, double progressTo) {
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    // The progress moves every frame, as it does during the entrance.
    row.setProgress(progressFrom + (progressTo - progressFrom) * static_cast<double>(n++ % 60) / 60);
    const auto start = std::chrono::steady_clock::now();
    row.frame();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(row.textures[0].constBits());
  }
  return total / static_cast<double>(state.iterations());
}

void BM_ThreeCardsAtRest(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  Row row;
  atRestSeconds = timedFrames(state, row, 1, 1);
}

void BM_ThreeCardsPeeling(benchmark::State& state) {
  pandrel::testing::ui::UiHarness::instance();
  Row row;
  const double seconds = timedFrames(state, row, 0.16, 0.93);
  if (atRestSeconds > 0) state.counters["vs_at_rest"] = seconds / atRestSeconds;
  for (const auto& card : row.cards) {
    if (card->facePaintCount() != 1) state.SkipWithError("a face was painted again during the peel");
  }
}

}  // namespace

BENCHMARK(BM_ThreeCardsAtRest)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ThreeCardsPeeling)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
