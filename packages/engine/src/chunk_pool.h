// Memory for the chunks of large record lists (chunked_list.h).
//
// A full export holds several hundred megabytes of message records, and touching fresh memory a 4 KiB
// page at a time is a large part of what it costs. The pool hands out fixed 64 KiB blocks carved from
// 32 MiB regions that are aligned for, and advised to use, transparent huge pages, so that memory
// arrives 2 MiB at a time where the system allows it. A block given back is reused by the next
// request (the records built from the rows take the rows' blocks); a region whose blocks are all
// free is returned to the system at once.
//
// Thread-safe; one pool per process.
#pragma once

#include <cstddef>
#include <new>

namespace engine::chunk_pool {

inline constexpr std::size_t kBlockBytes = 64 * 1024;
inline constexpr std::size_t kRegionBytes = 32 * 1024 * 1024;

// One block of kBlockBytes, aligned to 64 bytes; throws std::bad_alloc when the system has no memory.
void* allocate_block();
// Gives back a block from allocate_block.
void release_block(void* block) noexcept;

// Bytes of regions currently mapped (for tests and diagnostics).
std::size_t mapped_bytes();

// A standard allocator that takes one pool block for any request that fits in a block and the
// ordinary heap otherwise. Under AddressSanitizer every request goes to the heap, so chunk overruns
// are still caught there.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (use_pool(n)) return static_cast<T*>(allocate_block());
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (use_pool(n)) return release_block(p);
    ::operator delete(p, std::align_val_t{alignof(T)});
  }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }

 private:
  static bool use_pool(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    (void)n;
    return false;
#else
    return alignof(T) <= 64 && n <= kBlockBytes / sizeof(T);
#endif
  }
};

}  // namespace engine::chunk_pool
