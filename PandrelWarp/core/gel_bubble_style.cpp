/*
 * Holds the values of the presets and maps a tone to its preset, to its name and, over all tones
 * together, to the largest shadow margin. Each preset is a positional aggregate, so its values
 * must keep the order of the struct's fields: three colours, four numbers, three colours, two
 * optional colours, two numbers. Lookup returns references to these constants. The shadow reach
 * goes through the same lookup, so a changed bloom in one preset can change the margin for all.
 */
#include "core/gel_bubble_style.h"

#include <algorithm>
#include <cmath>

namespace pandrel::warp {

const GelBubbleSpec GelBubbleSpec::sent{
    {219, 10, 115, 1},   {244, 19, 132, 1},   {255, 158, 214, 0.95}, 6, 5, 0.32, 0.48, {255, 255, 255, 0.2},
    {255, 158, 214, 0.9}, {92, 0, 43, 0.5},   GelBubbleColor{0, 0, 0, 0.3}, GelBubbleColor{0, 0, 0, 0.3}, 4, 2};
// Most colours, the inner light's alpha and the sheen are about 0.7 of those in `sent` (219
// becomes 153, 0.32 becomes 0.224), written out by hand: a change to `sent` does not carry over.
const GelBubbleSpec GelBubbleSpec::sentPreview{
    {153, 7, 81, 1},      {171, 13, 92, 1}, {179, 111, 150, 0.665}, 6, 5, 0.224, 0.48, {255, 255, 255, 0.2},
    {179, 111, 150, 0.9}, {92, 0, 43, 0.5}, std::nullopt,           std::nullopt, 0, 0};
const GelBubbleSpec GelBubbleSpec::received{
    {255, 255, 255, 0.05}, {255, 255, 255, 0.02}, {255, 255, 255, 0.16}, 5, 4, 0.1, 0.4, {255, 255, 255, 0.16},
    {255, 255, 255, 0.28}, {255, 255, 255, 0.08}, std::nullopt,          std::nullopt, 0, 0};
const GelBubbleSpec GelBubbleSpec::receivedSolid{
    {20, 20, 20, 1},       {8, 8, 8, 1},         {255, 255, 255, 0.26}, 6, 5, 0.08, 0.4, {255, 255, 255, 0.07},
    {255, 255, 255, 0.38}, {255, 255, 255, 0.1}, std::nullopt,          GelBubbleColor{0, 0, 0, 0.45}, 4, 2};
const GelBubbleSpec GelBubbleSpec::receivedSmoke{
    {0, 0, 0, 0.34},       {0, 0, 0, 0.46},       {255, 255, 255, 0.3}, 6, 5, 0.08, 0.4, {255, 255, 255, 0.1},
    {255, 255, 255, 0.42}, {255, 255, 255, 0.16}, std::nullopt,         std::nullopt, 0, 0};
const GelBubbleSpec GelBubbleSpec::receivedDroplet{
    {255, 255, 255, 0.03}, {255, 255, 255, 0.05}, {255, 255, 255, 0.18}, 5, 4, 0.05, 0.4, {255, 255, 255, 0.26},
    {255, 255, 255, 0.18}, {0, 0, 0, 0.6},        std::nullopt,          std::nullopt, 0, 0};

GelBubbleTone gelBubbleToneForSender(bool isFromMe) { return isFromMe ? GelBubbleTone::sent : GelBubbleTone::received; }

const GelBubbleSpec& gelBubbleSpec(GelBubbleTone tone) {
  switch (tone) {
    case GelBubbleTone::sent: return GelBubbleSpec::sent;
    case GelBubbleTone::sentPreview: return GelBubbleSpec::sentPreview;
    case GelBubbleTone::received: return GelBubbleSpec::received;
    case GelBubbleTone::receivedSolid: return GelBubbleSpec::receivedSolid;
    case GelBubbleTone::receivedSmoke: return GelBubbleSpec::receivedSmoke;
    case GelBubbleTone::receivedDroplet: return GelBubbleSpec::receivedDroplet;
  }
  // Reached only by a value outside the enumerators; without a default label a compiler can warn
  // about a tone that has no case.
  return GelBubbleSpec::received;
}

const char* gelBubbleToneName(GelBubbleTone tone) {
  switch (tone) {
    case GelBubbleTone::sent: return "sent";
    case GelBubbleTone::sentPreview: return "sentPreview";
    case GelBubbleTone::received: return "received";
    case GelBubbleTone::receivedSolid: return "receivedSolid";
    case GelBubbleTone::receivedSmoke: return "receivedSmoke";
    case GelBubbleTone::receivedDroplet: return "receivedDroplet";
  }
  return "received";
}

double gelBubbleShadowReach(double scale) {
  double reach = 0;
  for (GelBubbleTone tone : kAllGelBubbleTones) {
    const GelBubbleSpec& spec = gelBubbleSpec(tone);
    // Presets without a bloom add nothing. `sent` and `receivedSolid` both give 4 × 2 + 2 = 10.
    if (spec.bloom) reach = std::max(reach, spec.bloomRadius * GelBubbleMetrics::shadowBlurPerRadius + spec.bloomDrop);
  }
  // Rounded after scaling, so the margin never falls short: 10 × 1.25 = 12.5 gives 13.
  return std::ceil(reach * scale);
}

}  // namespace pandrel::warp
