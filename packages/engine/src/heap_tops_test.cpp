#include "heap_tops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace engine::heap_tops {
namespace {

// Giving back takes one task on each worker at once: it runs after the tasks already queued, leaves
// the pool usable, and works on a pool of any size (none: the caller's heap alone).
TEST(HeapTops, GiveBackRunsAfterQueuedTasksOnPoolsOfAnySize) {
  for (std::size_t workers : {0u, 1u, 3u}) {
    WorkerPool pool(workers);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 7; i++) {
      queued.push_back(pool.submit([&ran] {
        std::vector<char> block(300 * 1024, 'x');  // freed at its thread's heap top
        ran.fetch_add(block.back() == 'x' ? 1 : 0);
      }));
    }
    keep(Tops::KeptForLargeBlocks);
    give_back(pool);
    EXPECT_EQ(ran.load(), 7) << workers;
    keep(Tops::Lean);
    give_back(pool);
    EXPECT_EQ(pool.submit([] { return 5; }).get(), 5) << workers;
    for (auto& q : queued) q.get();
  }
}

}  // namespace
}  // namespace engine::heap_tops
