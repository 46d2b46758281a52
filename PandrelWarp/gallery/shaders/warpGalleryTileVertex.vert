#version 440
// One tile quad: corner (u, v) of the quad sits at centerWorld + u·rightWorld + v·upWorld in camera
// space and is projected with the two focal factors; the result is placed on the item (y down) and
// scaled by its depth, so the texture is interpolated in perspective.
layout(location = 0) in vec2 corner;
layout(location = 1) in vec2 texCoord;
layout(location = 0) out vec2 uv;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float qt_Padding0;
    vec2 itemSize;
    // WarpBubbleUniforms (96 bytes) from offset 80, WarpGalleryTileFragmentUniforms (32) from 176.
    vec4 centerWorld;
    vec4 opacityRow;
    vec4 rightWorld;
    vec4 projectionXRow;
    vec4 upWorld;
    vec4 projectionYRow;
    vec4 blurAspectSmear;
    vec4 bloomExpandHaze;
};
out gl_PerVertex { vec4 gl_Position; };
void main() {
    vec3 p = centerWorld.xyz + corner.x * rightWorld.xyz + corner.y * upWorld.xyz;
    float z = max(p.z, 0.02);
    vec2 ndc = vec2(p.x * projectionXRow.x, p.y * projectionYRow.x) / z;
    vec2 itemPoint = vec2((ndc.x + 1.0) * 0.5 * itemSize.x, (1.0 - ndc.y) * 0.5 * itemSize.y);
    uv = texCoord;
    gl_Position = (qt_Matrix * vec4(itemPoint, 0.0, 1.0)) * z;
}
