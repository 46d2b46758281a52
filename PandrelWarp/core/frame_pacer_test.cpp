// The frame beat in virtual time: clients at different rates share its beats, the beat follows the
// fastest client and stops without clients, and clients may come and go from inside their calls.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/frame_pacer.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"

namespace pandrel::warp {
namespace {

using namespace std::chrono_literals;

class FramePacerTest : public ::testing::Test {
 protected:
  // Advances a whole number of milliseconds, one at a time, recording when each client is called.
  void advanceMs(int ms) {
    for (int i = 0; i < ms; ++i) clock_->advance(1ms);
  }
  double nowMs() const { return std::chrono::duration<double, std::milli>(clock_->now().time_since_epoch()).count(); }
  std::function<void()> recordInto(std::vector<double>& calls) {
    return [this, &calls] { calls.push_back(nowMs()); };
  }

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> queue_ = std::make_shared<runtime::ManualQueue>(clock_);
  runtime::ScopedMainQueue scoped_{queue_};
  FramePacer& pacer_ = FramePacer::shared();
};

TEST_F(FramePacerTest, ClientsShareTheFastestClientsBeats) {
  std::vector<double> nebula, twinkle, gallery;
  const double start = nowMs();
  auto slow = pacer_.add(30, recordInto(nebula));
  advanceMs(10);
  auto fast = pacer_.add(60, recordInto(gallery));
  EXPECT_EQ(pacer_.beatRate(), 60);
  advanceMs(25);
  // Another client at the nebula's rate, come a beat later, is called on the nebula's beats.
  auto same = pacer_.add(30, recordInto(twinkle));
  advanceMs(1000);
  EXPECT_NEAR(static_cast<double>(twinkle.size()), 30, 2);
  for (double at : twinkle) EXPECT_NE(std::find(nebula.begin(), nebula.end(), at), nebula.end()) << at;
  same.cancel();
  // The gallery gets about 60 calls a second, the nebula about 30, every nebula call on a beat the
  // gallery is called on too.
  EXPECT_NEAR(static_cast<double>(gallery.size()), 60, 2);
  EXPECT_NEAR(static_cast<double>(nebula.size()), 30, 2);
  for (double at : nebula) {
    if (at - start < 30) continue;  // before the gallery came
    EXPECT_NE(std::find(gallery.begin(), gallery.end(), at), gallery.end()) << at;
  }
  for (std::size_t i = 1; i < gallery.size(); ++i) EXPECT_NEAR(gallery[i] - gallery[i - 1], 1000.0 / 60, 1.01);

  // Without the gallery the beat falls back to 30; without clients it stops.
  fast.cancel();
  EXPECT_EQ(pacer_.beatRate(), 30);
  nebula.clear();
  advanceMs(1000);
  EXPECT_NEAR(static_cast<double>(nebula.size()), 30, 1);
  slow.cancel();
  EXPECT_EQ(pacer_.beatRate(), 0);
  const std::size_t calls = nebula.size();
  advanceMs(200);
  EXPECT_EQ(nebula.size(), calls);
}

TEST_F(FramePacerTest, AClientMayEndItselfOrAddAnotherFromItsCall) {
  int ownCalls = 0;
  int addedCalls = 0;
  runtime::Subscription own;
  runtime::Subscription added;
  own = pacer_.add(30, [&] {
    if (++ownCalls == 3) {
      added = pacer_.add(120, [&] { ++addedCalls; });
      own.cancel();
    }
  });
  advanceMs(1000);
  EXPECT_EQ(ownCalls, 3);
  EXPECT_EQ(pacer_.beatRate(), 120);
  EXPECT_GT(addedCalls, 100);
  added.cancel();
  EXPECT_EQ(pacer_.beatRate(), 0);
}

}  // namespace
}  // namespace pandrel::warp
