#version 440
// One tile layer: the bitmap (premultiplied) with its mip haze bias, a disc blur, the hyperspace
// smear towards the tunnel's centre and the finale's bloom. The quad was enlarged by `expand` to
// leave room for the smear; samples outside the bitmap count as transparent (clamp to zero).
//
// The blur and the smear run as loops whose length comes from the records (0 when unused) rather
// than behind branches: software rasterizers run both sides of a branch, but leave a loop early.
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

    vec4 sum = tap(at, bias);
    float weight = 1.0;
    // Twelve more taps on a golden-angle spiral over a disc of radius `blur` tile heights.
    int blurTaps = blur > 0.0005 ? 12 : 0;
    for (int i = 1; i <= blurTaps; ++i) {
        float f = float(i) / 12.0;
        float angle = float(i) * 2.39996323;
        sum += tap(at + vec2(cos(angle) / aspect, sin(angle)) * (blur * sqrt(f)), bias);
        weight += 1.0;
    }
    vec4 color = sum / weight;
    // The pixel sees the tile where it was a moment ago: a fading trail behind it, towards the centre.
    int smearTaps = abs(smear.x) + abs(smear.y) > 0.0005 ? 10 : 0;
    sum = color;
    weight = 1.0;
    for (int i = 1; i <= smearTaps; ++i) {
        float t = float(i) / 10.0;
        float w = 1.0 - 0.6 * t;
        sum += tap(at + smear * t, bias) * w;
        weight += w;
    }
    color = sum / weight;
    color.rgb = mix(color.rgb, vec3(color.a), min(bloom, 1.0) * 0.8);
    fragColor = color * (opacityRow.x * qt_Opacity);
}
