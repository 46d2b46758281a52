#version 440
// The nebula behind the screens' content, darkened inside a soft ellipse around the centre.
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
    vec3 nebula = texture(source, uv).rgb;
    vec2 d = (uv - center) / vec2(0.42, 0.36);
    float inside = 1.0 - smoothstep(0.55, 1.0, length(d));
    fragColor = vec4(nebula * (1.0 - 0.78 * inside), 1.0) * qt_Opacity;
}
