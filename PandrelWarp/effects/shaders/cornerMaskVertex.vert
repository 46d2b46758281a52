#version 440
// A corner square of the mask: its position, and where it lies from the corner's arc centre in
// pixels.
layout(location = 0) in vec4 qt_VertexPosition;
layout(location = 1) in vec2 fromCentre;
layout(location = 0) out vec2 offset;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float radius;
};
out gl_PerVertex { vec4 gl_Position; };
void main() {
    offset = fromCentre;
    gl_Position = qt_Matrix * qt_VertexPosition;
}
