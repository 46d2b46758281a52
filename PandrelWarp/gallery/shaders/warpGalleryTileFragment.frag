#version 440
// One tile layer: the bitmap (premultiplied) with its mip haze bias, a disc blur, the hyperspace
// smear towards the tunnel's centre and the finale's bloom. The quad was enlarged by `expand` to
// leave room for the smear; samples outside the bitmap count as transparent (clamp to zero).
//
// Every tap, the plain one included, is one turn of a single loop whose length comes from the
// records. Software rasterizers (llvmpipe) run both sides of a branch and run a loop's body once more
// with every pixel masked off before they see that it has ended; a loop that tests its end at the
// bottom of the body leaves at once. So a tile without blur or smear costs one sample, and each tap
// it does take costs one more, whatever the other effects do.
layout(location = 0) in vec2 uv;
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

const int kSmearTaps = 12;

// A haze bias of 0 is the same lookup as none.
vec4 tap(vec2 at, float bias) {
    vec2 inside = step(vec2(0.0), at) * step(at, vec2(1.0));
    return texture(bitmap, at, bias) * (inside.x * inside.y);
}

void main() {
    float blur = blurAspectSmear.x;
    float aspect = max(blurAspectSmear.y, 0.01);
    vec2 smear = blurAspectSmear.zw;
    float bloom = bloomExpandHaze.x;
    float expand = bloomExpandHaze.y;
    float bias = max(bloomExpandHaze.z, 0.0);
    vec2 at = (uv - 0.5) * expand + 0.5;

    // Taps 1 … 12 (with blur): a golden-angle spiral over a disc of radius `blur` tile heights,
    // averaged with tap 0. The smear's taps after them: the pixel sees the tile where it was a
    // moment ago, a fading trail behind it, towards the centre, added to that average. Taps spaced
    // wider than a few texels would show the tile as separate copies, so each smear tap reads the
    // mip level whose texels are as wide as the gap between taps: neighbouring taps overlap and the
    // trail is one streak.
    int discTaps = blur > 0.0005 ? 12 : 0;
    bool smears = abs(smear.x) + abs(smear.y) > 0.0005;
    int lastTap = discTaps + (smears ? kSmearTaps : 0);
    float discWeight = 1.0 / float(1 + discTaps);
    vec2 discRadius = vec2(blur / aspect, blur);
    vec2 texels = vec2(textureSize(bitmap, 0));
    // The level the plain lookup takes here (its footprint in texels), and the smear's.
    vec2 dx = dFdx(at * texels);
    vec2 dy = dFdy(at * texels);
    float footprint = 0.5 * log2(max(max(dot(dx, dx), dot(dy, dy)), 1e-8));
    float gap = length(smear * texels) / float(kSmearTaps);
    float smearBias = max(log2(max(gap, 1.0)) - footprint, 0.0);
    vec4 sum = vec4(0.0);
    float weight = 0.0;
    vec2 offset = vec2(0.0);
    float w = discWeight;
    float tapBias = bias;
    int i = 0;
    do {
        sum += tap(at + offset, tapBias) * w;
        weight += w;
        ++i;
        bool disc = i <= discTaps;
        // Worked out, not looked up: indexing a constant table is far slower there.
        float angle = float(i) * 2.39996323;
        float t = float(i - discTaps) / float(kSmearTaps);
        offset = disc ? vec2(cos(angle), sin(angle)) * sqrt(float(i) / 12.0) * discRadius : smear * t;
        w = disc ? discWeight : 1.0 - 0.6 * t;
        tapBias = disc ? bias : bias + smearBias;
    } while (i <= lastTap);
    vec4 color = sum / weight;
    color.rgb = mix(color.rgb, vec3(color.a), min(bloom, 1.0) * 0.8);
    fragColor = color * (opacityRow.x * qt_Opacity);
}
