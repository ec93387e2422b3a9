/*
 * Holds the GLSL ES source texts that a graphics-library back end compiles: two vertex stages and
 * five fragment kernels, one per ProgramRecipe value. Each vertex stage passes the quad's texture
 * coordinate through as textureCoordinate, and each fragment kernel samples inputImageTexture
 * there and keeps the sampled alpha. The filters' uniforms (saturation, intensity, filterColor,
 * gamma, exposure, transformMatrix, orthographicMatrix) are looked up in these texts by name.
 */
#pragma once
// The GLSL ES programs of the filters, for a graphics-library back end. The processor back end
// implements the same programs in cpu_backend.cpp; both must agree.

namespace umbrix::render::glsl {

inline constexpr const char* kPassthroughVertex = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
void main() {
  gl_Position = position;
  textureCoordinate = inputTextureCoordinate.xy;
})";

// In GLSL, a vector times a matrix on its right is the transposed matrix times the vector, so
// orthographicMatrix acts transposed here while transformMatrix acts as given.
inline constexpr const char* kTransformVertex = R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
uniform mat4 transformMatrix;
uniform mat4 orthographicMatrix;
varying vec2 textureCoordinate;
void main() {
  gl_Position = transformMatrix * vec4(position.xyz, 1.0) * orthographicMatrix;
  textureCoordinate = inputTextureCoordinate.xy;
})";

inline constexpr const char* kPassthroughFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate); })";

// Mixes each pixel between its grey and its colour: saturation 0 gives grey, 1 the input. For red
// (1, 0, 0) at 0.5, luminance 0.2125 gives r = 0.60625, g = b = 0.10625.
inline constexpr const char* kSaturationFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform lowp float saturation;
const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);
void main() {
  lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
  lowp float luminance = dot(textureColor.rgb, luminanceWeighting);
  lowp vec3 greyScaleColor = vec3(luminance);
  gl_FragColor = vec4(greyScaleColor + (textureColor.rgb - greyScaleColor) * saturation,
                      textureColor.w);
})";

// Overlay-blends the pixel's grey with filterColor per channel, then mixes from the input towards
// that by intensity. With luminance 0.25 and filterColor.r 0.6, the darker branch gives 2 * 0.25 *
// 0.6 = 0.3.
inline constexpr const char* kMonochromeFragment = R"(
precision lowp float;
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform float intensity;
uniform vec3 filterColor;
const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);
void main() {
  lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
  float luminance = dot(textureColor.rgb, luminanceWeighting);
  lowp vec4 desat = vec4(vec3(luminance), 1.0);
  lowp vec4 outputColor = vec4(
      (desat.r < 0.5 ? (2.0 * desat.r * filterColor.r) : (1.0 - 2.0 * (1.0 - desat.r) * (1.0 - filterColor.r))),
      (desat.g < 0.5 ? (2.0 * desat.g * filterColor.g) : (1.0 - 2.0 * (1.0 - desat.g) * (1.0 - filterColor.g))),
      (desat.b < 0.5 ? (2.0 * desat.b * filterColor.b) : (1.0 - 2.0 * (1.0 - desat.b) * (1.0 - filterColor.b))),
      1.0);
  gl_FragColor = vec4(textureColor.rgb + (outputColor.rgb - textureColor.rgb) * intensity,
                      textureColor.a);
})";

// Raises each colour channel to gamma, so 1.0 leaves it unchanged and 0.25 at gamma 0.5 becomes
// 0.5.
inline constexpr const char* kGammaFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform lowp float gamma;
void main() {
  lowp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
  gl_FragColor = vec4(pow(textureColor.rgb, vec3(gamma)), textureColor.w);
})";

// Scales colour by 2^exposure: exposure 1 turns 0.3 into 0.6, and values above 1 are clamped in an
// 8-bit target.
inline constexpr const char* kExposureFragment = R"(
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform highp float exposure;
void main() {
  highp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
  gl_FragColor = vec4(textureColor.rgb * pow(2.0, exposure), textureColor.w);
})";

}  // namespace umbrix::render::glsl
