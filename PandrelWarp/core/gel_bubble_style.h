// What a gel chat bubble looks like, as data: colours and lengths of one recipe (`GelBubbleSpec`),
// six presets chosen by `GelBubbleTone`, and the shared metrics. Lengths are reference units that
// the renderer multiplies by its scale; colours are red, green, blue on 0 … 255 and alpha on 0 … 1,
// in sRGB. Plain constants, any thread.
#pragma once

#include <array>
#include <optional>

namespace pandrel::warp {

struct GelBubbleColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;
  friend bool operator==(const GelBubbleColor&, const GelBubbleColor&) = default;
};

enum class GelBubbleTone { sent, sentPreview, received, receivedSolid, receivedSmoke, receivedDroplet };

struct GelBubbleSpec {
  GelBubbleColor baseTop;
  GelBubbleColor baseBottom;  // also fills the shadow casts
  GelBubbleColor innerLight;
  double innerLightRadius = 0;
  double innerLightRise = 0;
  double sheen = 0;         // peak alpha of the sheen
  double sheenFadeEnd = 0;  // sheen height as a fraction of the reference body height
  GelBubbleColor rimTop;
  GelBubbleColor rimBottom;
  GelBubbleColor edge;
  std::optional<GelBubbleColor> contactShadow;
  std::optional<GelBubbleColor> bloom;
  double bloomRadius = 0;
  double bloomDrop = 0;

  static const GelBubbleSpec sent;
  static const GelBubbleSpec sentPreview;
  static const GelBubbleSpec received;
  static const GelBubbleSpec receivedSolid;
  static const GelBubbleSpec receivedSmoke;
  static const GelBubbleSpec receivedDroplet;
};

struct GelBubbleMetrics {
  static constexpr double sheenInsetX = 2.5;
  static constexpr double sheenInsetTop = 1.5;
  static constexpr double edgeWidth = 0.6;
  static constexpr double rimWidth = 1;
  static constexpr double contactRadius = 1;
  static constexpr double contactDrop = 1;
  static constexpr double shadowBlurPerRadius = 2;
  static constexpr double badgeScale = 0.6;
};

inline constexpr std::array<GelBubbleTone, 6> kAllGelBubbleTones = {
    GelBubbleTone::sent,          GelBubbleTone::sentPreview,   GelBubbleTone::received,
    GelBubbleTone::receivedSolid, GelBubbleTone::receivedSmoke, GelBubbleTone::receivedDroplet};

// `sent` for the user's own messages, `received` otherwise.
GelBubbleTone gelBubbleToneForSender(bool isFromMe);
const GelBubbleSpec& gelBubbleSpec(GelBubbleTone tone);
const char* gelBubbleToneName(GelBubbleTone tone);

// How far, in whole points, the bubble's shadows can reach beyond its outline at `scale`: the
// largest bloom reach of the six presets (blur plus drop, 10 reference units) times the scale,
// rounded up.
double gelBubbleShadowReach(double scale);

}  // namespace pandrel::warp
