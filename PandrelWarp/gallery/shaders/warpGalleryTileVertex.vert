#version 440
// One tile quad: corner (u, v) of the quad sits at centerWorld + u·rightWorld + v·upWorld in camera
// space and is projected with the two focal factors; the result is placed on the item (y down) and
// scaled by its depth, so the texture is interpolated in perspective.
//
// The records' quad is the tile enlarged by `expand` on every side, room for a smear in any
// direction; only the part the tile can reach is drawn: the tile swept back along its smear (and
// widened by its disc blur). A smear mostly across or mostly up the tile leaves most of the
// enlarged quad empty, and every pixel drawn runs the smear's taps.
layout(location = 0) in vec2 corner;
layout(location = 1) in vec2 texCoord;
// The tile's own texture coordinate: 0 … 1 across the bitmap, beyond it around the tile.
layout(location = 0) out vec2 at;
// How many taps the smear takes: as many as its length on the item needs (one every
// kSmearGapPixels), at most kMaxSmearTaps; 0 without smear.
layout(location = 1) flat out float smearTaps;
// Where the smear's taps land on the bitmap: tap k lands on it when k lies between x and z (the
// bitmap's left and right edges) and between y and w (top and bottom), in some order. Linear in
// `at`, so interpolated like it.
layout(location = 2) out vec4 span;
// The tile's width and height on the item in pixels (without the enlargement).
layout(location = 3) flat out vec2 tilePixels;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    // WarpBubbleUniforms (96 bytes) from offset 80, WarpGalleryTileFragmentUniforms (32) from 176.
    vec4 centerWorld;
    vec4 opacityRow;
    vec4 rightWorld;
    vec4 projectionXRow;
    vec4 upWorld;
    vec4 projectionYRow;
    vec4 blurAspectSmear;
    vec4 bloomExpandHaze;
};
out gl_PerVertex { vec4 gl_Position; };

const float kMaxSmearTaps = 8.0;
const float kSmearGapPixels = 2.0;

vec2 onItem(vec3 p) {
    float z = max(p.z, 0.02);
    vec2 ndc = vec2(p.x * projectionXRow.x, p.y * projectionYRow.x) / z;
    return vec2((ndc.x + 1.0) * 0.5 * itemSize.x, (1.0 - ndc.y) * 0.5 * itemSize.y);
}

void main() {
    float expand = max(bloomExpandHaze.y, 1.0);
    vec2 smear = blurAspectSmear.zw;
    vec2 disc = vec2(blurAspectSmear.x / max(blurAspectSmear.y, 0.01), blurAspectSmear.x);
    vec2 lo = max(min(vec2(0.0), -smear) - disc, vec2(0.5 - 0.5 * expand));
    vec2 hi = min(max(vec2(1.0), vec2(1.0) - smear) + disc, vec2(0.5 + 0.5 * expand));
    at = mix(lo, hi, texCoord);
    // The same point as a corner of the enlarged quad (x right, y up, ±0.5 at its edges).
    vec2 q = vec2(at.x - 0.5, 0.5 - at.y) / expand;
    vec3 p = centerWorld.xyz + q.x * rightWorld.xyz + q.y * upWorld.xyz;
    float z = max(p.z, 0.02);
    vec2 itemPoint = onItem(p);
    gl_Position = (qt_Matrix * vec4(itemPoint, 0.0, 1.0)) * z;

    vec3 sweep = (smear.x * rightWorld.xyz - smear.y * upWorld.xyz) / expand;
    float pixels = length(onItem(centerWorld.xyz + sweep) - onItem(centerWorld.xyz));
    bool smears = abs(smear.x) + abs(smear.y) > 0.0005;
    smearTaps = smears ? clamp(ceil(pixels / kSmearGapPixels), 1.0, kMaxSmearTaps) : 0.0;
    // A smear (almost) along one axis never leaves the bitmap across it: no bound there.
    bvec2 still = lessThan(abs(smear), vec2(1e-5));
    vec2 perTap = smearTaps / mix(smear, vec2(1.0), still);
    span = vec4(mix(-at * perTap, vec2(-1e4), still), mix((vec2(1.0) - at) * perTap, vec2(1e4), still));
    vec3 halfRight = 0.5 * rightWorld.xyz / expand;
    vec3 halfUp = 0.5 * upWorld.xyz / expand;
    tilePixels = vec2(length(onItem(centerWorld.xyz + halfRight) - onItem(centerWorld.xyz - halfRight)),
                      length(onItem(centerWorld.xyz + halfUp) - onItem(centerWorld.xyz - halfUp)));
}
