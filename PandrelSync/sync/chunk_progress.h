// ChunkProgress: how far the moving of a snapshot's chunks has come, as the screens show it.
//
// A plain value: the upload progress publishes one per change (uploaded and total chunks, phase
// downloading, no byte counts). Copy it freely; it holds no reference to anything.
#pragma once

#include <cstdint>
#include <optional>

namespace pandrel::sync {

struct ChunkProgress {
  // What is happening to the chunks.
  enum class Phase { downloading, decrypting, processing };

  std::int64_t uploaded = 0;                    // chunks done
  std::int64_t total = 0;                       // chunks in all
  Phase phase = Phase::downloading;             // what is happening
  std::optional<std::int64_t> bytesDownloaded;  // bytes received so far
  std::optional<std::int64_t> totalBytes;       // bytes expected

  // uploaded / total, capped at 1.0 but not below (a negative count gives a negative fraction).
  // With no total (0 or negative): 1.0 once anything is done, else 0.0.
  double fractionCompleted() const {
    if (total > 0) {
      const double fraction = static_cast<double>(uploaded) / static_cast<double>(total);
      return fraction > 1.0 ? 1.0 : fraction;
    }
    return uploaded > 0 ? 1.0 : 0.0;
  }

  friend bool operator==(const ChunkProgress&, const ChunkProgress&) = default;
};

}  // namespace pandrel::sync
