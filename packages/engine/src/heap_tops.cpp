#include "heap_tops.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <vector>

namespace engine::heap_tops {
namespace {

constexpr int kLeanBytes = 128 * 1024;
constexpr int kKeptBytes = 32 * 1024 * 1024;

std::atomic<Tops>& remembered_tops() {
  static std::atomic<Tops> tops{Tops::Lean};
  return tops;
}

void set_threshold(Tops tops) { ::mallopt(M_TRIM_THRESHOLD, tops == Tops::Lean ? kLeanBytes : kKeptBytes); }

// Frees a block large enough that glibc looks at the calling thread's heap top, which it then trims
// to the (low) threshold.
void trim_own_top() {
  auto* block = static_cast<volatile char*>(std::malloc(256 * 1024));
  if (block == nullptr) return;
  block[0] = 0;  // a block that is written is not left out by the compiler
  std::free(const_cast<char*>(block));
}

}  // namespace

void keep(Tops tops) {
  remembered_tops().store(tops);
  set_threshold(tops);
}

void give_back(WorkerPool& pool) {
  set_threshold(Tops::Lean);
  const std::size_t workers = pool.workers();
  if (workers > 0) {
    // One task on each worker: each waits until all have started, so no worker runs two.
    std::latch started(static_cast<std::ptrdiff_t>(workers));
    std::vector<std::future<void>> done;
    done.reserve(workers);
    for (std::size_t i = 0; i < workers; i++) {
      done.push_back(pool.submit([&started] {
        started.arrive_and_wait();
        trim_own_top();
      }));
    }
    for (auto& d : done) d.wait();
  }
  trim_own_top();
  ::malloc_trim(0);
  set_threshold(remembered_tops().load());
}

}  // namespace engine::heap_tops
