#version 440
// One triangle that covers the item; uv runs 0 … 1 across the item from its top left.
layout(location = 0) in vec2 position;
layout(location = 0) out vec2 uv;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    // The background record (16 bytes) from offset 80: scene time, 1.0, drawable width and height.
    vec4 background;
};
out gl_PerVertex { vec4 gl_Position; };
void main() {
    uv = position / max(itemSize, vec2(1.0));
    gl_Position = qt_Matrix * vec4(position, 0.0, 1.0);
}
