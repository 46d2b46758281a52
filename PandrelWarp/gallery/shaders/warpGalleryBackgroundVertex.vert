#version 440
// The backdrop's colour is smooth (no detail finer than a fraction of the item's height), so it is
// worked out at the corners of a grid over the item and interpolated between them: per pixel that
// costs no more than a flat fill, which matters on software rasterizers.
//
// The look: deep blue-black, a faint glow at the vanishing point that breathes slowly with scene
// time, darker towards the corners.
layout(location = 0) in vec2 position;
layout(location = 0) out vec3 color;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    // The background record (16 bytes) from offset 80: scene time, 1.0, drawable width and height.
    vec4 background;
};
out gl_PerVertex { vec4 gl_Position; };
void main() {
    float time = background.x;
    vec2 size = max(background.zw, vec2(1.0));
    vec2 uv = position / max(itemSize, vec2(1.0));
    vec2 p = (uv - 0.5) * vec2(size.x / size.y, 1.0);
    float r = length(p);
    float glow = exp(-r * r * 9.0) * (0.10 + 0.02 * sin(time * 0.7));
    vec3 base = vec3(0.012, 0.016, 0.040) * (1.0 - 0.55 * smoothstep(0.2, 1.0, r));
    color = base + glow * vec3(0.32, 0.40, 0.85) * background.y;
    gl_Position = qt_Matrix * vec4(position, 0.0, 1.0);
}
