#version 440
// The full-rect quad of every nebula pass; texture coordinates run from the top left.
layout(location = 0) in vec4 qt_Vertex;
layout(location = 1) in vec2 qt_MultiTexCoord0;
layout(location = 0) out vec2 uv;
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
out gl_PerVertex { vec4 gl_Position; };
void main() {
    uv = qt_MultiTexCoord0;
    gl_Position = qt_Matrix * qt_Vertex;
}
