// A warp gallery in virtual time for the tests: a virtual clock with a manual main queue, the fake
// view, the recording texture factory, a seeded random source and a bitmap function that counts
// its calls and can refuse chosen messages.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/warp_gallery_fakes.h"
#include "core/warp_gallery_renderer_state.h"
#include "runtime/clock.h"
#include "runtime/manual_queue.h"

namespace pandrel::warp::testing {

inline std::vector<WarpTunnelMessage> numberedMessages(int count, const std::string& prefix = "m") {
  std::vector<WarpTunnelMessage> messages;
  for (int i = 0; i < count; ++i) {
    WarpTunnelMessage m;
    m.id = prefix + std::to_string(i);
    m.text = "message " + std::to_string(i);
    m.isOutgoing = i % 3 == 0;
    if (i % 4 == 1) m.chat = WarpTunnelChat::group(i % 8 == 1 ? std::optional<std::string>("Team") : std::nullopt);
    if (i % 4 == 2) m.chat = WarpTunnelChat::direct();
    if (!m.isOutgoing) m.senderDisplayName = "Sender " + std::to_string(i % 7);
    messages.push_back(std::move(m));
  }
  return messages;
}

class WarpGalleryHarness {
 public:
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> queue = std::make_shared<runtime::ManualQueue>(clock);
  std::shared_ptr<FakeWarpGalleryView> view = std::make_shared<FakeWarpGalleryView>();
  std::shared_ptr<RecordingWarpTextureFactory> factory = std::make_shared<RecordingWarpTextureFactory>();
  std::shared_ptr<SeededWarpRandomSource> random = std::make_shared<SeededWarpRandomSource>(20261216);
  std::vector<std::string> imageCalls;   // message ids, in call order
  std::set<std::string> withoutImages;   // ids the bitmap function refuses
  int bodyWidth = 240, bodyHeight = 100;  // body aspect 2.4
  std::unique_ptr<WarpGalleryRendererState> state;

  WarpGalleryHarness() = default;
  WarpGalleryHarness(const WarpGalleryHarness&) = delete;
  WarpGalleryHarness& operator=(const WarpGalleryHarness&) = delete;

  WarpBubbleImagesFunction bubbleImages() {
    return [this](const WarpTunnelMessage& message) -> std::optional<WarpBubbleImages> {
      imageCalls.push_back(message.id);
      if (withoutImages.count(message.id)) return std::nullopt;
      return WarpBubbleImages{std::make_shared<WarpBitmap>(bodyWidth, bodyHeight),
                              std::make_shared<WarpBitmap>(bodyWidth, bodyHeight)};
    };
  }

  WarpGalleryRendererState& make(const std::vector<WarpTunnelMessage>& messages, bool transparent = false,
                                 bool acceptsInput = false, WarpGalleryProfile profile = WarpGalleryProfile::standard()) {
    state = std::make_unique<WarpGalleryRendererState>(view, messages, transparent, acceptsInput, profile,
                                                       bubbleImages(), factory, queue, random);
    return *state;
  }

  // Moves virtual time by `seconds` (running due main-queue work) and draws one frame.
  const WarpGalleryFrame& step(double seconds) {
    clock->advance(runtime::durationFromSeconds(seconds));
    const WarpGalleryFrame& frame = state->frame();
    queue->runUntilIdle();
    return frame;
  }
  // Frames at the view's preferred rate for `seconds`.
  void run(double seconds) {
    double done = 0;
    while (done + 1e-9 < seconds) {
      const double dt = 1.0 / view->preferredFramesPerSecond;
      step(dt);
      done += dt;
    }
  }

  double now() const { return runtime::secondsOf(clock->now().time_since_epoch()); }
};

// A tile with its own textures at a raw depth (baseZ with camZ 0) and disc place.
inline WarpGalleryTile stagedTile(float nx, float ny, float baseZ, float worldHeight = 0.2f, double bodyWidth = 240,
                                  double bodyHeight = 100, const std::string& id = "staged") {
  WarpGalleryTile tile;
  tile.nx = nx;
  tile.ny = ny;
  tile.baseZ = baseZ;
  tile.worldHeight = worldHeight;
  tile.yawBias = 0.7f;
  tile.pitchBias = 0.6f;
  tile.rollBias = 0.5f;
  tile.wrapIndex = warpWrapIndex(baseZ);
  tile.message.id = id;
  tile.message.text = id;
  tile.asset.body = {std::make_shared<RecordedWarpTexture>(1, static_cast<int>(bodyWidth), static_cast<int>(bodyHeight)),
                     {bodyWidth, bodyHeight}};
  tile.asset.text = {std::make_shared<RecordedWarpTexture>(2, static_cast<int>(bodyWidth), static_cast<int>(bodyHeight)),
                     {bodyWidth, bodyHeight}};
  tile.bornAtFieldTime = -1000;
  tile.fade = 1;
  return tile;
}

}  // namespace pandrel::warp::testing
