// The warp gallery's whole per-frame logic, apart from the GPU: the tile tunnel and which message
// each tile shows, the camera, focus, hold and pan, the finale, the texture cache, the draw list
// with its records, and pointer input with click-through. The Qt renderer owns one, calls frame()
// for every frame its view draws and binds the returned draw list; tests drive it in virtual time.
//
// Time: "now" is the main queue's clock in seconds; frames take their dt from it. The finale's
// callbacks and its restore run on the main queue. Everything here runs on the main queue's thread
// (not thread-safe); the queue, the factory and the random source are kept alive by the state.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/warp_bubble_textures.h"
#include "core/warp_draw_list.h"
#include "core/warp_gallery_profile.h"
#include "core/warp_gallery_records.h"
#include "core/warp_gallery_tile.h"
#include "core/warp_gallery_view.h"
#include "core/warp_random.h"
#include "core/warp_tunnel_message.h"
#include "runtime/cancel_handle.h"
#include "runtime/queue.h"

namespace pandrel::warp {

// A rectangle in normalized view coordinates (x and y in −1...1, y upward).
struct WarpRect {
  float minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// What one drawn frame shows.
struct WarpGalleryFrame {
  // False when the frame was skipped because the window is hidden or covered.
  bool drawn = false;
  // Set without a transparent background: the full-screen background pass and its record.
  bool drawsBackground = false;
  WarpGalleryBackgroundUniforms background;
  // Far to near; empty when either drawable side is 0.
  std::vector<WarpGalleryDrawState> drawList;
};

// The stored state, open to the renderer and to tests that stage a scene.
struct WarpGalleryRendererFields {
  std::vector<WarpTunnelMessage> messagePool;
  std::vector<WarpGalleryTile> tiles;
  int nextMessageCursor = 0;
  std::unordered_map<std::string, int> assignmentCounts;
  std::unordered_map<std::string, int> lastAssignmentGeneration;
  int assignmentGeneration = 0;
  float currentSceneFade = 0, camZ = 0, scrollVelocity = 0, panX = 0, panY = 0, panTargetX = 0, panTargetY = 0;
  double lastScrollTimestamp = -1000;
  WarpGalleryMotionPolicy motionPolicy;
  std::optional<int> focusedTile;
  bool isFocusHeld = false;
  float focusProgress = 0;
  bool isHeld = false;
  float holdProgress = 0;
  double startTime = 0, lastFrameTime = 0;
  double accumulatedPause = 0;
  std::optional<double> pauseStart;
  float fieldTime = 0;
  std::optional<float> entranceStartTime;
  std::optional<WarpGalleryFinaleStyle> finaleStyle;
  float finaleElapsed = 0;
  float finaleSpeed = WarpGalleryTuning::autoDriftSpeed;
  float finaleFadeMultiplier = 1;
  float finaleSmearStrength = 0, finaleBloom = 0;
  bool finaleFlashFired = false, finaleFinishedFired = false;
};

class WarpGalleryRendererState {
 public:
  // `messages` are passed through WarpTunnelMessage::nonBlank; the entrance starts at once.
  // `random` defaults to the system's secure source.
  WarpGalleryRendererState(std::weak_ptr<WarpGalleryView> view, const std::vector<WarpTunnelMessage>& messages,
                           bool rendersTransparentBackground, bool acceptsInput, WarpGalleryProfile profile,
                           WarpBubbleImagesFunction bubbleImages, std::shared_ptr<WarpTextureFactory> textureFactory,
                           std::shared_ptr<runtime::Queue> mainQueue,
                           std::shared_ptr<WarpRandomSource> random = nullptr);
  ~WarpGalleryRendererState();
  WarpGalleryRendererState(const WarpGalleryRendererState&) = delete;
  WarpGalleryRendererState& operator=(const WarpGalleryRendererState&) = delete;

  // --- Frame loop ---------------------------------------------------------------------------
  // One frame of the view (called only while the view is not paused): visibility gate, texture
  // prewarming, dt (capped at 1/30 s), pointer tracking and click-through, the simulation step, the
  // scene fade and the draw list. The result stays valid until the next call.
  const WarpGalleryFrame& frame();
  // Pauses (false) or resumes (true) the view; pauses are left out of scene time.
  void setAnimating(bool animating);
  void setPrefersReducedMotion(bool prefersReducedMotion);
  // Application deactivation and reactivation.
  void handleResignActive() { setAnimating(false); }
  void handleBecomeActive() { setAnimating(true); }
  // The view's frame rate: 120 during hyperspace, else 30 with reduced motion and 60 without.
  void applyFrameRate();

  // --- Tile field ---------------------------------------------------------------------------
  void updateMessages(const std::vector<WarpTunnelMessage>& messages);
  void restartEntrance();
  void setHeld(bool held) { f_.isHeld = held; }
  void beginEntrance();
  void advanceSimulation(float dt, double now);
  std::optional<WarpTunnelMessage> nextMessageForSlot();
  void randomizePlacement(WarpGalleryTile& tile);
  // Window of recent selections that are penalised: 20, or min(N ÷ 5, tiles) once there are at
  // least 20 tiles and 100 messages.
  static int recentWindow(int messageCount, int tileCount);

  // --- Finale -------------------------------------------------------------------------------
  void beginFinale(WarpGalleryFinaleStyle style);
  void restoreFinaleLeftoversIfIdle();
  // Delivered asynchronously on the main queue, each at most once per finale.
  std::function<void()> onFinaleFlashPoint;
  std::function<void()> onFinaleFinished;
  bool hasPendingFinaleRestore() const { return finaleRestoreWorkItem_.has_value(); }

  // --- Textures -----------------------------------------------------------------------------
  std::optional<WarpBubbleAsset> asset(const WarpTunnelMessage& message) { return textureCache_.asset(message); }
  void prewarmTextures();
  const WarpBubbleTextureCache& textureCache() const { return textureCache_; }

  // --- Pointer input ------------------------------------------------------------------------
  std::optional<WarpRect> portalExclusion;
  void applyScroll(float deltaY);
  // True when the click focused a tile (the caller swallows it).
  bool handleClick(WarpPoint screenPoint);
  void setPointer(std::optional<WarpPoint> normalized);
  std::optional<int> hitTestTile(WarpPoint screenPoint) const;
  void trackPointer();
  void updateClickThrough();

  // --- State --------------------------------------------------------------------------------
  WarpGalleryRendererFields& fields() { return f_; }
  const WarpGalleryRendererFields& fields() const { return f_; }
  const WarpGalleryProfile& profile() const { return profile_; }
  bool rendersTransparentBackground() const { return rendersTransparentBackground_; }
  bool acceptsInput() const { return acceptsInput_; }
  bool finaleRuns() const { return f_.finaleStyle.has_value(); }
  // now − startTime − accumulatedPause, as a float.
  float sceneTime(double now) const;
  double now() const;

 private:
  bool makeTile(float z, float bornAtFieldTime);
  void fillEntranceTiles();
  void topUpTiles();
  void recycleWrappedTiles();
  void resetAssignmentHistory();
  void advanceFinale(float dt);
  void scheduleFinaleRestore();
  void restoreAfterFinale();
  void deliverOnMain(const std::function<void()>& callback);
  void cancelFinaleRestore();
  // The point in the view's own coordinates and the bounds, when view, window and positive bounds
  // exist.
  struct ViewPoint {
    WarpPoint point;
    WarpSize bounds;
  };
  std::optional<ViewPoint> viewPoint(const WarpGalleryView& view, WarpPoint screenPoint) const;

  std::weak_ptr<WarpGalleryView> view_;
  bool rendersTransparentBackground_;
  bool acceptsInput_;
  WarpGalleryProfile profile_;
  std::shared_ptr<runtime::Queue> mainQueue_;
  std::shared_ptr<WarpRandomSource> random_;
  WarpBubbleTextureCache textureCache_;
  WarpGalleryRendererFields f_;
  std::optional<runtime::CancelHandle> finaleRestoreWorkItem_;
  WarpGalleryFrame frame_;
  // Shared with queued work so that work outliving the state does nothing.
  std::shared_ptr<WarpGalleryRendererState*> self_;
};

}  // namespace pandrel::warp
