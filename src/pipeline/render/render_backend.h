#pragma once
// The drawing layer under the frame graph. A framebuffer owns one backend texture; a filter owns
// one backend program with named uniforms. Every draw is "clear the target, then draw one
// textured quad" with the quad's four vertices and texture coordinates in triangle-strip order
// (bottom-left, bottom-right, top-left, top-right). Two back ends implement it and give the same
// results: the processor's (cpu_backend.h) and OpenGL ES 2 (gles_backend.h, with the GLSL texts
// of shaders.h); backend_selection.h chooses one.
//
// Storage conventions shared by every back end: 8-bit RGBA, row r of the storage is texel row r
// (texture coordinate t = (r + 0.5) / height) and, as a render target, window row r (normalised
// y = -1 + 2 (r + 0.5) / height). Frames uploaded top row first therefore stay top row first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/vizel_types.h"

namespace umbrix::render {

enum class PixelLayout { RGBA, BGRA };

class Texture {
 public:
  virtual ~Texture() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Replaces the contents; `layout` is the byte order of the given pixels.
  virtual void upload(const std::uint8_t* pixels, std::size_t bytesPerRow, PixelLayout layout) = 0;
  // Copies the contents out as RGBA rows.
  virtual void readRGBA(std::uint8_t* destination, std::size_t bytesPerRow) const = 0;
  // The contents in main memory when the back end keeps them there, else nullptr.
  virtual const std::uint8_t* bytes() const = 0;
  virtual std::uint8_t* mutableBytes() = 0;
  virtual std::size_t bytesPerRow() const = 0;
};

// The vertex stage of a program.
enum class VertexStage {
  Passthrough,  // position as given
  Transform,    // transformMatrix * (position, 1) * orthographicMatrix
};

// The per-pixel stage of a program.
enum class FragmentKernel { Passthrough, Saturation, Monochrome, Gamma, Exposure };

struct ProgramRecipe {
  VertexStage vertex = VertexStage::Passthrough;
  FragmentKernel fragment = FragmentKernel::Passthrough;
};

class Program {
 public:
  virtual ~Program() = default;
  // -1 when the program has no uniform of that name.
  virtual int uniformIndex(std::string_view name) const = 0;
  virtual void setFloat(int index, float value) = 0;
  virtual void setVec3(int index, const float value[3]) = 0;
  virtual void setVec4(int index, const float value[4]) = 0;
  virtual void setMat4(int index, const float value[16]) = 0;  // column-major
};

struct Sampler {
  std::uint32_t minFilter = kVizelGLLinear;
  std::uint32_t magFilter = kVizelGLLinear;
};

struct QuadDraw {
  Texture* target = nullptr;
  std::array<float, 4> clearColor{0, 0, 0, 0};
  Program* program = nullptr;
  const Texture* input = nullptr;  // nullptr: clear only
  Sampler sampler;
  const float* vertices = nullptr;            // 8 floats
  const float* textureCoordinates = nullptr;  // 8 floats
};

// One draw of a sequence drawn in one pass (Backend::drawFused): each stage draws the previous
// stage's result (the first stage the input) into a texture of the target's size.
struct FusedStage {
  Program* program = nullptr;
  std::array<float, 4> clearColor{0, 0, 0, 0};
  Sampler sampler;
  const float* vertices = nullptr;            // 8 floats
  const float* textureCoordinates = nullptr;  // 8 floats
};

struct FusedDraw {
  Texture* target = nullptr;
  const Texture* input = nullptr;
  const FusedStage* stages = nullptr;
  int stageCount = 0;
};

struct ProgramLogs {
  std::string program;
  std::string fragment;
  std::string vertex;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  // nullptr when the size is empty, beyond maximumTextureSize() or cannot be stored.
  virtual std::unique_ptr<Texture> createTexture(int width, int height,
                                                 const VizelTextureOptions& options,
                                                 bool onlyTexture) = 0;
  virtual int maximumTextureSize() const = 0;
  // nullptr when the program cannot be built; `logs` then tells why.
  virtual std::unique_ptr<Program> createProgram(const ProgramRecipe& recipe,
                                                 ProgramLogs& logs) = 0;
  // Clears the target to the clear colour, then draws the textured quad over it.
  virtual void draw(const QuadDraw& draw) = 0;
  // Draws the stages in one pass, giving what drawing them one by one gives within 1 per 8-bit
  // channel. False, with nothing drawn, for a sequence the back end cannot fuse: then the caller
  // draws the stages one by one.
  virtual bool drawFused(const FusedDraw&) { return false; }
};

}  // namespace umbrix::render
