#version 440
// How much of the pixel lies inside the arc (one pixel of antialiasing along it); blending scales
// what is already drawn there by it.
layout(location = 0) in vec2 offset;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float radius;
};
void main() {
    float inside = clamp(radius + 0.5 - length(offset), 0.0, 1.0);
    fragColor = vec4(inside);
}
