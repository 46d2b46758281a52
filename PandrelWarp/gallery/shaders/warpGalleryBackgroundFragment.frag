#version 440
// The tunnel's opaque backdrop: deep blue-black, a faint glow at the vanishing point that breathes
// slowly with scene time, darker towards the corners.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    vec4 background;
};
void main() {
    float time = background.x;
    vec2 size = max(background.zw, vec2(1.0));
    vec2 p = (uv - 0.5) * vec2(size.x / size.y, 1.0);
    float r = length(p);
    float glow = exp(-r * r * 9.0) * (0.10 + 0.02 * sin(time * 0.7));
    vec3 base = vec3(0.012, 0.016, 0.040) * (1.0 - 0.55 * smoothstep(0.2, 1.0, r));
    vec3 color = base + glow * vec3(0.32, 0.40, 0.85) * background.y;
    fragColor = vec4(color, 1.0) * qt_Opacity;
}
