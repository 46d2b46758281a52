#version 440
// The animated nebula: the blurred scene sampled through a slowly turning flow field (the point the
// vertex function moved along it, flowUv), with drifting light and faint stars. phase is the animated
// time, already scaled by the transition.
layout(location = 0) in vec2 uv;
layout(location = 1) in vec2 flowUv;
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

float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }

void main() {
    // The phase grows without bound; the slow angle is reduced before it reaches sin.
    float slow = mod(phase * 0.05, 6.28318531 * 64.0);
    vec2 aspect = vec2(viewSize.x / max(viewSize.y, 1.0), 1.0);
    vec2 p = (uv - center) * aspect;
    vec2 warped = clamp(flowUv, vec2(0.0), vec2(1.0));
    vec3 cloud = texture(source, warped).rgb;
    float swirl = 0.5 + 0.5 * sin(length(p) * 9.0 - slow * 1.7 + atan(p.y, p.x) * 2.0);
    vec3 colour = cloud * (0.75 + 0.6 * swirl) * (1.0 + 0.35 * progress);
    vec2 cell = floor(uv * viewSize / 3.0);
    float star = step(0.9975, hash(cell)) * (0.5 + 0.5 * sin(slow * 3.0 + hash(cell + 7.0) * 40.0));
    colour += vec3(star * 0.7);
    fragColor = vec4(colour, 1.0) * qt_Opacity;
}
