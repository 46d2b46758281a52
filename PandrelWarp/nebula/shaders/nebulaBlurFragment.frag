#version 440
// One step of the blur chain: a 9-tap Gaussian, horizontal on even steps and vertical on odd ones,
// its reach growing with the step.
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
    vec2 texel = 1.0 / max(targetSize, vec2(1.0));
    vec2 direction = (blurStep % 2 == 0) ? vec2(texel.x, 0.0) : vec2(0.0, texel.y);
    direction *= 1.0 + float(max(blurStep, 0));
    const float weights[5] = float[](0.2270270, 0.1945946, 0.1216216, 0.0540541, 0.0162162);
    vec3 sum = texture(source, uv).rgb * weights[0];
    for (int i = 1; i < 5; ++i) {
        sum += texture(source, uv + direction * float(i)).rgb * weights[i];
        sum += texture(source, uv - direction * float(i)).rgb * weights[i];
    }
    fragColor = vec4(sum, 1.0) * qt_Opacity;
}
