// How much freed memory glibc's heaps keep at their tops, and giving it back.
//
// Each thread allocates from a heap of its own (glibc's arenas). Freed memory at the top of a heap is
// kept for the blocks that follow while it stays under the trim threshold; blocks that find memory
// there are not faulted in and zeroed again, which matters for blocks of megabytes made and dropped in
// a loop (decoded pictures, part batches). But memory kept there is memory the process holds: a large
// build keeps its peak down by giving the tops back where its records are largest. A trim
// (malloc_trim) gives back the free memory inside every heap, but of the tops only the main thread's:
// another thread's heap gives back its top only when that thread frees while the threshold is low.
//
// The settings are process-wide. Call from the thread that owns `pool`.
#pragma once

#include "worker_pool.h"

namespace engine::heap_tops {

enum class Tops {
  Lean,               // glibc's default of 128 KiB
  KeptForLargeBlocks  // 32 MiB
};

// Sets how much each heap keeps at its top from now on.
void keep(Tops tops);

// Gives back the tops of the heaps of `pool`'s workers and of the caller, and the free memory inside
// every heap; then keeps tops as the last `keep` said. Waits for the tasks already on `pool` (each
// worker takes one task of its own, once all are free).
void give_back(WorkerPool& pool);

}  // namespace engine::heap_tops
