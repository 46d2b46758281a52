#version 440
// The full-rect quad of every nebula pass (a grid of quads for the nebula pass); texture coordinates
// run from the top left. Each vertex also gives where the nebula pass samples its blurred scene: the
// point moved along a slowly turning flow field. The field bends over hundreds of pixels, so its
// value at the grid's vertices, interpolated between them, is exact to a fraction of a pixel, and
// the pass does not compute it again for every pixel 30 times a second.
layout(location = 0) in vec4 qt_Vertex;
layout(location = 1) in vec2 qt_MultiTexCoord0;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec2 flowUv;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    float qt_Padding1;
    float qt_Padding2;
    // The nebula record (48 bytes) from offset 80.
    float phase;
    float recordPadding0;
    vec2 targetSize;
    vec2 viewSize;
    vec2 center;
    int blurStep;
    int reserved;
    float progress;
    float recordPadding1;
};
out gl_PerVertex { vec4 gl_Position; };
void main() {
    uv = qt_MultiTexCoord0;
    // phase is the animated time, already scaled by the transition; it grows without bound, so the
    // slow angles are reduced before they reach sin and cos.
    float slow = mod(phase * 0.05, 6.28318531 * 64.0);
    float slower = mod(phase * 0.031, 6.28318531 * 64.0);
    vec2 aspect = vec2(viewSize.x / max(viewSize.y, 1.0), 1.0);
    vec2 p = (uv - center) * aspect;
    vec2 flow = vec2(sin(p.y * 5.0 + slow) + sin(p.x * 3.0 - slower * 1.3),
                     cos(p.x * 4.0 - slow * 0.8) + cos(p.y * 6.0 + slower));
    flowUv = uv + flow * 0.035;
    gl_Position = qt_Matrix * qt_Vertex;
}
