#version 440
// The deep-space backdrop: a vertical gradient from ink blue to violet with a warm glow low left.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 fragColor;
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
    vec3 top = vec3(0.02, 0.02, 0.07);
    vec3 bottom = vec3(0.10, 0.04, 0.20);
    vec3 colour = mix(top, bottom, uv.y);
    float glow = exp(-6.0 * distance(uv, vec2(0.2, 0.85)));
    colour += glow * vec3(0.25, 0.08, 0.18) * (0.8 + 0.4 * progress);
    fragColor = vec4(colour, 1.0) * qt_Opacity;
}
