#include "chunk_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace engine::chunk_pool {
namespace {

constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
constexpr std::size_t kBlocksPerRegion = kRegionBytes / kBlockBytes;

struct FreeBlock {
  FreeBlock* next;
};

struct Region {
  std::uint8_t* base = nullptr;
  std::size_t used = 0;       // blocks handed out and not given back
  std::size_t carved = 0;     // blocks ever handed out from the untouched end
  FreeBlock* free = nullptr;  // blocks given back, most recent first

  bool contains(const void* p) const {
    auto* b = static_cast<const std::uint8_t*>(p);
    return b >= base && b < base + kRegionBytes;
  }
  bool full() const { return free == nullptr && carved == kBlocksPerRegion; }
};

// Maps a region aligned to the huge-page size: a little more is mapped and the unaligned ends are
// given back, so every 2 MiB of the region can be a huge page.
std::uint8_t* map_region() {
  const std::size_t length = kRegionBytes + kHugePageBytes;
  void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  auto end = start + length;
  if (end > aligned + kRegionBytes) ::munmap(reinterpret_cast<void*>(aligned + kRegionBytes), end - aligned - kRegionBytes);
  auto* base = reinterpret_cast<std::uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(base, kRegionBytes, MADV_HUGEPAGE);  // a hint: without it the region still works
#endif
  return base;
}

class Pool {
 public:
  void* allocate() {
    std::lock_guard lock(mutex_);
    // The fullest region with room first, so the others drain and can be unmapped.
    Region* chosen = nullptr;
    for (Region& r : regions_) {
      if (r.full()) continue;
      if (!chosen || r.used > chosen->used) chosen = &r;
    }
    if (!chosen) {
      regions_.push_back(Region{map_region()});
      chosen = &regions_.back();
    }
    chosen->used++;
    if (chosen->free) {
      FreeBlock* block = chosen->free;
      chosen->free = block->next;
      return block;
    }
    return chosen->base + (chosen->carved++) * kBlockBytes;
  }

  void release(void* block) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(regions_.begin(), regions_.end(), [&](const Region& r) { return r.contains(block); });
    if (it == regions_.end()) return;  // not ours: nothing sensible to do
    if (--it->used == 0) {
      ::munmap(it->base, kRegionBytes);
      regions_.erase(it);
      return;
    }
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = it->free;
    it->free = free_block;
  }

  std::size_t mapped() {
    std::lock_guard lock(mutex_);
    return regions_.size() * kRegionBytes;
  }

 private:
  std::mutex mutex_;
  std::vector<Region> regions_;
};

Pool& pool() {
  static Pool* instance = new Pool();  // never destroyed: blocks may be given back during exit
  return *instance;
}

}  // namespace

void* allocate_block() { return pool().allocate(); }

void release_block(void* block) noexcept {
  if (block) pool().release(block);
}

std::size_t mapped_bytes() { return pool().mapped(); }

}  // namespace engine::chunk_pool
