#version 440
// The backdrop's colour, interpolated from the grid's corners (see the vertex function); opaque.
layout(location = 0) in vec3 color;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    vec4 background;
};
void main() {
    fragColor = vec4(color, 1.0) * qt_Opacity;
}
