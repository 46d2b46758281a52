// The tile field: the entrance, fair message selection, placement, top-up, recycling and the
// per-frame motion of camera, focus, hold and pan.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/warp_gallery_renderer_state.h"

namespace pandrel::warp {

namespace T = WarpGalleryTuning;

// Makes every message count as unused again, so nextMessageForSlot starts from the head of the
// pool.
void WarpGalleryRendererState::resetAssignmentHistory() {
  f_.nextMessageCursor = 0;
  f_.assignmentCounts.clear();
  f_.lastAssignmentGeneration.clear();
  f_.assignmentGeneration = 0;
}

void WarpGalleryRendererState::beginEntrance() {
  f_.tiles.clear();
  // The focus is an index into the tiles just cleared; kept, it would land on whichever new tile
  // takes that index (enlarged, in front, and holding the camera still).
  f_.focusedTile.reset();
  f_.isFocusHeld = false;
  f_.focusProgress = 0;
  if (f_.messagePool.empty()) return;
  resetAssignmentHistory();
  // No tile is made here; fillEntranceTiles adds them over the following steps, measured from this
  // field time.
  f_.entranceStartTime = f_.fieldTime;
}

void WarpGalleryRendererState::restartEntrance() {
  if (finaleRuns()) return;
  beginEntrance();
}

// A list without usable messages, or one equal to the current pool, changes nothing. Tiles in
// flight keep their old message until they wrap. During a finale only the pool is replaced.
void WarpGalleryRendererState::updateMessages(const std::vector<WarpTunnelMessage>& messages) {
  std::vector<WarpTunnelMessage> candidate = WarpTunnelMessage::nonBlank(messages);
  if (candidate.empty() || candidate == f_.messagePool) return;
  f_.messagePool = std::move(candidate);
  if (finaleRuns()) return;
  if (!f_.tiles.empty()) {
    topUpTiles();
  } else {
    beginEntrance();
  }
}

// The number of assignments during which a message counts as recent. With 200 messages and 30
// tiles it is min(40, 30) = 30; small pools or few tiles use 20.
int WarpGalleryRendererState::recentWindow(int messageCount, int tileCount) {
  if (tileCount >= 20 && messageCount >= 100) return std::min(messageCount / 5, tileCount);
  return 20;
}

// Scores every message and books the winner, so each call changes the history. Unused messages win
// by a wide margin, in cursor order; after that, fewer uses and a longer rest count. In a pool
// smaller than the window, all may carry the penalty of 1000, and rest and use still decide.
// Counts are kept by id, so entries with the same id share them.
std::optional<WarpTunnelMessage> WarpGalleryRendererState::nextMessageForSlot() {
  const int n = static_cast<int>(f_.messagePool.size());
  if (n == 0) return std::nullopt;
  const int window = recentWindow(n, static_cast<int>(f_.tiles.size()));
  const int generation = f_.assignmentGeneration;
  // The pool may have shrunk since the cursor was stored; this brings it back into 0 ... n − 1.
  const int cursor = ((f_.nextMessageCursor % n) + n) % n;

  int best = cursor;
  double bestScore = -std::numeric_limits<double>::max();
  for (int i = 0; i < n; ++i) {
    const int j = (cursor + i) % n;
    const std::string& id = f_.messagePool[static_cast<std::size_t>(j)].id;
    const auto countIt = f_.assignmentCounts.find(id);
    const int count = countIt == f_.assignmentCounts.end() ? 0 : countIt->second;
    const auto lastIt = f_.lastAssignmentGeneration.find(id);
    const int last = lastIt == f_.lastAssignmentGeneration.end() ? -10000 : lastIt->second;
    const int age = generation - last;
    // The small term for distance from the cursor settles near ties in favour of the message that
    // comes first.
    double score = i * -0.01 + (count * -7.5 + age * 1.8);
    if (count == 0) score += 10000;
    if (age < window) score -= 1000;
    if (score > bestScore) {
      bestScore = score;
      best = j;
    }
  }

  const WarpTunnelMessage& chosen = f_.messagePool[static_cast<std::size_t>(best)];
  f_.assignmentGeneration += 1;
  f_.assignmentCounts[chosen.id] += 1;
  // Stored after the increment, so the message just chosen has age 0 at the next call.
  f_.lastAssignmentGeneration[chosen.id] = f_.assignmentGeneration;
  f_.nextMessageCursor = (best + 1) % n;
  return chosen;
}

// The draws happen in a fixed order; changing it gives a seeded gallery a different layout.
void WarpGalleryRendererState::randomizePlacement(WarpGalleryTile& tile) {
  const auto& framing = profile_.framing;
  WarpRandomSource& random = *random_;
  const float angle = warpUniformHalfOpen(random, 0.0f, 6.283185f);
  const float u = warpUniformClosed(random, 0.0f, 1.0f);
  // The square root offsets the crowding of points toward the centre. With a hole of 0.2, u = 0.25
  // gives 0.5 × 0.8 + 0.2 = 0.6.
  const float radius = std::sqrt(u) * (1.0f - framing.centerHoleRadius) + framing.centerHoleRadius;
  tile.nx = radius * std::cos(angle);
  tile.ny = radius * std::sin(angle);
  tile.worldHeight = warpUniformClosed(random, framing.worldHeightMin, framing.worldHeightMax);
  tile.yawBias = warpUniformClosed(random, 0.4f, 1.0f);
  tile.pitchBias = warpUniformClosed(random, 0.4f, 1.0f);
  tile.rollBias = warpUniformClosed(random, -1.0f, 1.0f);
}

// Adds nothing and returns false when there is no message or no texture. A message whose texture
// failed has already been booked, so the next attempt favours another.
bool WarpGalleryRendererState::makeTile(float z, float bornAtFieldTime) {
  std::optional<WarpTunnelMessage> message = nextMessageForSlot();
  if (!message) return false;
  std::optional<WarpBubbleAsset> made = textureCache_.asset(*message);
  if (!made) return false;
  WarpGalleryTile tile;
  tile.baseZ = z;
  // Recorded against the current camera, so the tile is recycled only once it wraps after its
  // creation.
  tile.wrapIndex = warpWrapIndex(z - f_.camZ);
  randomizePlacement(tile);
  tile.message = std::move(*message);
  tile.asset = std::move(*made);
  tile.bornAtFieldTime = bornAtFieldTime;
  tile.fade = 1.0f;
  f_.tiles.push_back(std::move(tile));
  return true;
}

void WarpGalleryRendererState::fillEntranceTiles() {
  if (!f_.entranceStartTime || f_.messagePool.empty()) return;
  const int target = std::min(static_cast<int>(f_.messagePool.size()), profile_.slotCount);
  const float elapsed = std::max(0.0f, f_.fieldTime - *f_.entranceStartTime);
  // The first tile is due at once, then 2.5 a second: after 0.8 s, 2 + 1 = 3 tiles.
  const int due = std::min(static_cast<int>(elapsed * 2.5f) + 1, target);
  while (static_cast<int>(f_.tiles.size()) < due) {
    const float u = warpUniformClosed(*random_, 0.84f, 0.98f);
    // On failure the entrance stays open and the next step tries again.
    if (!makeTile(f_.camZ + T::nearDepth + u * T::tunnelLength, f_.fieldTime)) break;
  }
  if (static_cast<int>(f_.tiles.size()) >= target) f_.entranceStartTime.reset();
}

void WarpGalleryRendererState::topUpTiles() {
  // A running entrance picks up the new pool size by itself; filling here would make its tiles
  // appear all at once.
  if (f_.entranceStartTime) return;
  const int target = std::min(static_cast<int>(f_.messagePool.size()), profile_.slotCount);
  while (static_cast<int>(f_.tiles.size()) < target) {
    const float u = warpUniformClosed(*random_, 0.0f, 0.4f);
    // The birth time far in the past skips the birth fade; these tiles start within 0.4 of the far
    // end.
    if (!makeTile(f_.camZ + T::farDepth - u, -1000.0f)) break;
  }
}

void WarpGalleryRendererState::recycleWrappedTiles() {
  if (f_.messagePool.empty()) return;
  for (auto& tile : f_.tiles) {
    const int k = warpWrapIndex(tile.baseZ - f_.camZ);
    if (k == tile.wrapIndex) continue;
    // Updated before the steps that may fail, so a tile is handled once per wrap. If no new
    // texture can be made, it flies on at its new place with its old message.
    tile.wrapIndex = k;
    randomizePlacement(tile);
    std::optional<WarpTunnelMessage> message = nextMessageForSlot();
    if (!message) continue;
    std::optional<WarpBubbleAsset> made = textureCache_.asset(*message);
    if (!made) continue;
    tile.message = std::move(*message);
    tile.asset = std::move(*made);
  }
}

void WarpGalleryRendererState::advanceSimulation(float dt, double now) {
  f_.fieldTime += dt;
  if (finaleRuns()) {
    advanceFinale(dt);
    return;
  }
  // Reduced motion snaps the focus and never moves the camera, so no tile can wrap and recycling
  // is skipped; the entrance below still runs.
  if (f_.motionPolicy.prefersReducedMotion) {
    f_.focusProgress = f_.isFocusHeld ? 1.0f : 0.0f;
    if (!f_.isFocusHeld) f_.focusedTile.reset();
    f_.scrollVelocity = 0;
    f_.panX = f_.panY = 0;
    f_.panTargetX = f_.panTargetY = 0;
  } else {
    // Each step closes a fixed share of the gap whatever dt is: from 0 the progress goes to 0.14,
    // then about 0.26.
    f_.focusProgress += ((f_.isFocusHeld ? 1.0f : 0.0f) - f_.focusProgress) * 0.14f;
    if (!f_.isFocusHeld && f_.focusedTile && f_.focusProgress < 0.02f) {
      f_.focusedTile.reset();
      f_.focusProgress = 0;
    }
    const float holdTarget = f_.isHeld ? 1.0f : 0.0f;
    f_.holdProgress += (holdTarget - f_.holdProgress) * 0.1f;
    // Easing alone only approaches the target; the snap lets a hold stop the camera completely.
    if (std::fabs(f_.holdProgress - holdTarget) <= 0.005f) f_.holdProgress = holdTarget;

    const float motion = std::max(0.0f, 1.0f - std::max(f_.focusProgress, f_.holdProgress));
    const float sinceScroll = static_cast<float>((now - f_.lastScrollTimestamp) / 2.6);
    // Half of the 2.6 s after a scroll, the smoothstep gives half the drift speed.
    const float drift = warpSmoothstep(warpClamp01(sinceScroll)) * T::autoDriftSpeed;
    if (f_.focusProgress > 0.5f || f_.holdProgress > 0.5f) f_.scrollVelocity = 0;
    f_.camZ += motion * dt * (drift + f_.scrollVelocity);
    // From the limit of 6.5, the velocity falls below 0.0005 and is set to 0 after 90 steps.
    f_.scrollVelocity *= 0.9f;
    if (std::fabs(f_.scrollVelocity) < 0.0005f) f_.scrollVelocity = 0;
    f_.panX += (f_.panTargetX - f_.panX) * 0.055f;
    f_.panY += (f_.panTargetY - f_.panY) * 0.055f;
    // Must follow the camera move, since wraps are found by comparing each tile's depth with the
    // new camZ.
    recycleWrappedTiles();
  }
  fillEntranceTiles();
}

}  // namespace pandrel::warp
