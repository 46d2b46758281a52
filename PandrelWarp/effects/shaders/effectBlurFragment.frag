#version 440
// One pass of a Gaussian blur (standard deviation radius / 2) along `texelStep`, one texel of the source in
// the pass's direction. The weights are normalised, so a flat area stays flat; outside the radius
// nothing contributes.
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float radius;
    vec2 texelStep;
};
layout(binding = 1) uniform sampler2D source;

void main() {
    int taps = int(clamp(floor(radius + 0.5), 0.0, 64.0));
    float sigma = max(radius * 0.5, 0.0001);
    vec4 sum = texture(source, qt_TexCoord0);
    float total = 1.0;
    for (int i = 1; i <= taps; ++i) {
        float d = float(i);
        float w = exp(-0.5 * d * d / (sigma * sigma));
        sum += w * (texture(source, qt_TexCoord0 + d * texelStep) + texture(source, qt_TexCoord0 - d * texelStep));
        total += 2.0 * w;
    }
    fragColor = sum / total * qt_Opacity;
}
