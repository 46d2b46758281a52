#version 440
// One tile layer: the bitmap (premultiplied) with its mip haze bias, a disc blur, the hyperspace
// smear towards the tunnel's centre and the finale's bloom. Samples outside the bitmap count as
// transparent (clamp to zero). The vertex function draws only the part of the enlarged quad the
// tile can reach, says how many taps the smear takes and where they land on the bitmap.
//
// Every tap, the plain one included, is one turn of a single loop whose length comes from the
// records. Software rasterizers (llvmpipe) run both sides of a branch and run a loop's body once more
// with every pixel masked off before they see that it has ended; a loop that tests its end at the
// bottom of the body leaves at once. So a tile without blur or smear costs one sample, and each tap
// it does take costs one more, whatever the other effects do.
layout(location = 0) in vec2 at;
layout(location = 1) flat in float smearTaps;
layout(location = 2) in vec4 span;
layout(location = 3) flat in vec2 tilePixels;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    vec4 centerWorld;
    vec4 opacityRow;
    vec4 rightWorld;
    vec4 projectionXRow;
    vec4 upWorld;
    vec4 projectionYRow;
    vec4 blurAspectSmear;
    vec4 bloomExpandHaze;
};
layout(binding = 1) uniform sampler2D bitmap;

// The trail's weight, as that of twelve taps of 1 − 0.6·t behind the tile's own.
const float kTrailTaps = 12.0;
// cos and sin of the golden angle (2.39996323 radians).
const vec2 kGolden = vec2(-0.73736888, 0.67549029);

// Taps read at a level of detail worked out once, before the loop: pixels side by side may take
// different taps, and the rasterizer's own level (from neighbouring pixels' coordinates) would then
// be wrong.
vec4 tap(vec2 p, float lod) {
    vec2 inside = step(vec2(0.0), p) * step(p, vec2(1.0));
    return textureLod(bitmap, p, lod) * (inside.x * inside.y);
}

void main() {
    float blur = blurAspectSmear.x;
    float aspect = max(blurAspectSmear.y, 0.01);
    vec2 smear = blurAspectSmear.zw;
    float bloom = bloomExpandHaze.x;
    float bias = max(bloomExpandHaze.z, 0.0);

    // Taps 1 … 12 (with blur): a golden-angle spiral over a disc of radius `blur` tile heights,
    // averaged with tap 0. The smear's taps after them: the pixel sees the tile where it was a
    // moment ago, a fading trail behind it, towards the centre, added to that average; together
    // they weigh what twelve taps would, however many there are. Only the taps that land on the
    // bitmap are taken (the others would read nothing), so a pixel near the end of a long trail
    // takes one or two. Taps spaced wider than a texel would show the tile as separate copies, so
    // each smear tap reads the whole mip level whose texels are at least as wide as the gap between
    // taps: neighbouring taps overlap and the trail is one streak (a whole level also spares the
    // blend between two levels).
    int discTaps = blur > 0.0005 ? 12 : 0;
    float taps = smearTaps;
    vec2 enters = min(span.xy, span.zw);
    vec2 leaves = max(span.xy, span.zw);
    int first = int(max(ceil(max(enters.x, enters.y) - 1e-3), 1.0));
    int last = int(min(floor(min(leaves.x, leaves.y) + 1e-3), taps));
    int lastTap = discTaps + max(last - first + 1, 0);
    float spacing = taps > 0.0 ? kTrailTaps / taps : 0.0;
    float weight = 1.0 + spacing * (taps - 0.3 * (taps + 1.0));

    float discWeight = 1.0 / float(1 + discTaps);
    vec2 discRadius = vec2(blur / aspect, blur);
    vec2 texels = vec2(textureSize(bitmap, 0));
    // The level the plain lookup takes (texels per pixel, the same over the tile), and the smear's.
    vec2 perPixel = texels / max(tilePixels, vec2(1e-3));
    float footprint = log2(max(perPixel.x, perPixel.y));
    float gap = length(smear * texels) / max(taps, 1.0);
    float plainLod = footprint + bias;
    float smearLod = ceil(max(log2(max(gap, 1.0)), footprint)) + bias;
    vec4 sum = vec4(0.0);
    vec2 offset = vec2(0.0);
    float w = discWeight;
    float tapLod = plainLod;
    vec2 spiral = vec2(1.0, 0.0);
    int i = 0;
    do {
        sum += tap(at + offset, tapLod) * w;
        ++i;
        bool disc = i <= discTaps;
        // Turned on by the golden angle each time: no table (indexing a constant table is far
        // slower there) and no sine or cosine per tap.
        spiral = vec2(spiral.x * kGolden.x - spiral.y * kGolden.y, spiral.x * kGolden.y + spiral.y * kGolden.x);
        float t = float(first + i - discTaps - 1) / max(taps, 1.0);
        offset = disc ? spiral * sqrt(float(i) / 12.0) * discRadius : smear * t;
        w = disc ? discWeight : spacing * (1.0 - 0.6 * t);
        tapLod = disc ? plainLod : smearLod;
    } while (i <= lastTap);
    vec4 color = sum / weight;
    color.rgb = mix(color.rgb, vec3(color.a), min(bloom, 1.0) * 0.8);
    fragColor = color * (opacityRow.x * qt_Opacity);
}
