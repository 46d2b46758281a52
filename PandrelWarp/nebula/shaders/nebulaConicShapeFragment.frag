#version 440
// Bright conic bands around the centre, over the backdrop: the shapes the blur turns into clouds.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;
layout(binding = 1) uniform sampler2D source;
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
void main() {
    vec3 base = texture(source, uv).rgb;
    vec2 aspect = vec2(viewSize.x / max(viewSize.y, 1.0), 1.0);
    vec2 p = (uv - center) * aspect;
    float angle = atan(p.y, p.x);
    float radius = length(p);
    float bands = 0.5 + 0.5 * cos(3.0 * angle + 1.3) * cos(5.0 * angle - 0.4);
    float ring = smoothstep(0.05, 0.25, radius) * (1.0 - smoothstep(0.35, 0.75, radius));
    vec3 violet = vec3(0.55, 0.20, 0.90);
    vec3 teal = vec3(0.10, 0.65, 0.80);
    vec3 rose = vec3(0.95, 0.35, 0.55);
    vec3 tint = mix(mix(violet, teal, 0.5 + 0.5 * sin(angle)), rose, 0.5 + 0.5 * cos(2.0 * angle + 0.7));
    fragColor = vec4(base + tint * bands * ring * 0.9, 1.0) * qt_Opacity;
}
