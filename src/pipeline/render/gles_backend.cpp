#include "pipeline/render/gles_backend.h"

#include <GLES2/gl2.h>

#include <cstring>
#include <vector>

#include "pipeline/render/egl_device.h"
#include "pipeline/render/pixel_rows.h"
#include "pipeline/render/shaders.h"
#include "platform/base/log.h"

namespace umbrix::render {
namespace {

constexpr GLuint kPositionAttribute = 0;
constexpr GLuint kTextureCoordinateAttribute = 1;

// ---------------------------------------------------------------------------------------------
// Storage

class GlesTexture final : public Texture {
 public:
  GlesTexture(std::shared_ptr<GlesDevice> device, int width, int height, GLuint texture)
      : device_(std::move(device)), width_(width), height_(height), texture_(texture) {}
  ~GlesTexture() override {
    GlesDevice::Scope scope(*device_);
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
  }

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::size_t bytesPerRow() const override { return static_cast<std::size_t>(width_) * 4; }
  const std::uint8_t* bytes() const override { return nullptr; }
  std::uint8_t* mutableBytes() override { return nullptr; }

  void upload(const std::uint8_t* pixels, std::size_t sourceBytesPerRow,
              PixelLayout layout) override {
    if (!pixels) return;
    // GLES 2 has no row length for uploads and no BGRA of its own: rows that are not tightly
    // packed RGBA go through a packed copy.
    const std::uint8_t* packed = pixels;
    if (layout != PixelLayout::RGBA || sourceBytesPerRow != bytesPerRow()) {
      staging_.resize(bytesPerRow() * static_cast<std::size_t>(height_));
      copyRowsAsRGBA(pixels, sourceBytesPerRow, layout, width_, height_, staging_.data(),
                     bytesPerRow());
      packed = staging_.data();
    }
    GlesDevice::Scope scope(*device_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, packed);
  }

  void readRGBA(std::uint8_t* destination, std::size_t destinationBytesPerRow) const override {
    GlesDevice::Scope scope(*device_);
    if (!bindAsTarget()) {
      for (int y = 0; y < height_; ++y) {
        std::memset(destination + static_cast<std::size_t>(y) * destinationBytesPerRow, 0,
                    bytesPerRow());
      }
      return;
    }
    // Window row 0 is storage row 0 (the back ends' shared convention), so rows come back in
    // storage order without flipping.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (destinationBytesPerRow == bytesPerRow()) {
      glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, destination);
      return;
    }
    staging_.resize(bytesPerRow() * static_cast<std::size_t>(height_));
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, staging_.data());
    for (int y = 0; y < height_; ++y) {
      std::memcpy(destination + static_cast<std::size_t>(y) * destinationBytesPerRow,
                  staging_.data() + static_cast<std::size_t>(y) * bytesPerRow(), bytesPerRow());
    }
  }

  GLuint name() const { return texture_; }

  // Binds the texture's framebuffer (made on first use) with the viewport over all of it. The
  // context must be current.
  bool bindAsTarget() const {
    if (!framebuffer_) {
      glGenFramebuffers(1, &framebuffer_);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
      const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
      if (status != GL_FRAMEBUFFER_COMPLETE) {
        platform::log("GLES: a %dx%d texture cannot be drawn into (framebuffer status 0x%04x)",
                      width_, height_, static_cast<unsigned>(status));
        glDeleteFramebuffers(1, &framebuffer_);
        framebuffer_ = 0;
        return false;
      }
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    }
    glViewport(0, 0, width_, height_);
    return true;
  }

 private:
  std::shared_ptr<GlesDevice> device_;
  int width_;
  int height_;
  GLuint texture_;
  mutable GLuint framebuffer_ = 0;
  mutable std::vector<std::uint8_t> staging_;  // grows once, reused by every later frame
};

// ---------------------------------------------------------------------------------------------
// Programs

struct Uniform {
  std::string name;
  GLint location = -1;
  GLenum type = 0;
  float values[16] = {};
  int count = 0;  // floats set; 0 until set (GL's own start value, zero, stays)
  bool dirty = false;
};

class GlesProgram final : public Program {
 public:
  GlesProgram(std::shared_ptr<GlesDevice> device, GLuint program, std::vector<Uniform> uniforms,
              GLint inputSizeLocation, GLint linearLocation)
      : device_(std::move(device)),
        program_(program),
        uniforms_(std::move(uniforms)),
        inputSizeLocation_(inputSizeLocation),
        linearLocation_(linearLocation) {}
  ~GlesProgram() override {
    GlesDevice::Scope scope(*device_);
    glDeleteProgram(program_);
  }

  int uniformIndex(std::string_view name) const override {
    for (std::size_t i = 0; i < uniforms_.size(); ++i) {
      if (uniforms_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  // Kept here and handed to GL at the next draw: setters may run on any thread, where the
  // context is not current.
  void setFloat(int index, float value) override { set(index, &value, 1); }
  void setVec3(int index, const float value[3]) override { set(index, value, 3); }
  void setVec4(int index, const float value[4]) override { set(index, value, 4); }
  void setMat4(int index, const float value[16]) override { set(index, value, 16); }

  // Binds the program and hands over the changed uniforms and how to sample this input. The
  // context must be current.
  void use(int inputWidth, int inputHeight, bool filterHere) {
    glUseProgram(program_);
    glUniform2f(inputSizeLocation_, static_cast<float>(inputWidth),
                static_cast<float>(inputHeight));
    glUniform1f(linearLocation_, filterHere ? 1.0f : 0.0f);
    for (Uniform& u : uniforms_) {
      if (!u.dirty) continue;
      u.dirty = false;
      switch (u.type) {
        case GL_FLOAT:
          glUniform1f(u.location, u.values[0]);
          break;
        case GL_FLOAT_VEC3:
          glUniform3fv(u.location, 1, u.values);
          break;
        case GL_FLOAT_VEC4:
          glUniform4fv(u.location, 1, u.values);
          break;
        case GL_FLOAT_MAT4:
          glUniformMatrix4fv(u.location, 1, GL_FALSE, u.values);
          break;
        default:
          break;
      }
    }
  }

 private:
  static int floatsOf(GLenum type) {
    switch (type) {
      case GL_FLOAT:
        return 1;
      case GL_FLOAT_VEC3:
        return 3;
      case GL_FLOAT_VEC4:
        return 4;
      case GL_FLOAT_MAT4:
        return 16;
      default:
        return 0;
    }
  }
  void set(int index, const float* value, int count) {
    if (index < 0 || static_cast<std::size_t>(index) >= uniforms_.size()) return;
    Uniform& u = uniforms_[static_cast<std::size_t>(index)];
    if (floatsOf(u.type) != count) return;  // the wrong kind for this uniform: GL ignores it too
    std::memcpy(u.values, value, sizeof(float) * static_cast<std::size_t>(count));
    u.count = count;
    u.dirty = true;
  }

  std::shared_ptr<GlesDevice> device_;
  GLuint program_;
  std::vector<Uniform> uniforms_;
  GLint inputSizeLocation_;
  GLint linearLocation_;
};

// The programs read their input through this instead of texture2D. Linear filtering is done
// here, as the processor back end does it (and as texture hardware does): texels as bytes,
// 8-bit weights from the truncated texel position, exact integer sums, one rounding at the end.
// Drivers' own filtering differs: Mesa's llvmpipe rounds after each of its two 8-bit lerps and
// lands 2 away. The input is sampled nearest at texel centres, where clamp to edge clamps the
// texel indices.
constexpr const char* kSamplingPrelude = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
#define UMBRIX_HIGHP highp
#else
#define UMBRIX_HIGHP mediump
#endif
uniform UMBRIX_HIGHP vec2 umbrixInputSize;
uniform UMBRIX_HIGHP float umbrixLinear;
UMBRIX_HIGHP vec4 umbrixSample(sampler2D image, UMBRIX_HIGHP vec2 coordinate) {
  if (umbrixLinear < 0.5) return texture2D(image, coordinate);
  UMBRIX_HIGHP vec2 texel = 1.0 / umbrixInputSize;
  // On 1/65536 texel: a texel centre reached with float error must not become the far end of
  // the previous texel (weights 255/256 on both axes, 2 off).
  UMBRIX_HIGHP vec2 position = floor((coordinate * umbrixInputSize - 0.5) * 65536.0 + 0.5) / 65536.0;
  UMBRIX_HIGHP vec2 base = floor(position);
  UMBRIX_HIGHP vec2 w = floor((position - base) * 256.0);
  UMBRIX_HIGHP vec2 c0 = (base + 0.5) * texel;
  UMBRIX_HIGHP vec2 c1 = c0 + texel;
  UMBRIX_HIGHP vec4 a = floor(texture2D(image, c0) * 255.0 + 0.5);
  UMBRIX_HIGHP vec4 b = floor(texture2D(image, vec2(c1.x, c0.y)) * 255.0 + 0.5);
  UMBRIX_HIGHP vec4 c = floor(texture2D(image, vec2(c0.x, c1.y)) * 255.0 + 0.5);
  UMBRIX_HIGHP vec4 d = floor(texture2D(image, c1) * 255.0 + 0.5);
  UMBRIX_HIGHP vec4 top = a * (256.0 - w.x) + b * w.x;
  UMBRIX_HIGHP vec4 bottom = c * (256.0 - w.x) + d * w.x;
  return (top * (256.0 - w.y) + bottom * w.y) * (1.0 / (255.0 * 65536.0));
}
)";

// The fragment program's text with its input reads going through umbrixSample.
std::string withSampling(const char* fragment) {
  std::string text = kSamplingPrelude;
  const std::string_view source(fragment);
  const std::string_view call = "texture2D(inputImageTexture";
  std::size_t from = 0;
  for (std::size_t at = source.find(call); at != std::string_view::npos;
       at = source.find(call, from)) {
    text += source.substr(from, at - from);
    text += "umbrixSample(inputImageTexture";
    from = at + call.size();
  }
  text += source.substr(from);
  return text;
}

const char* fragmentText(FragmentKernel kernel) {
  switch (kernel) {
    case FragmentKernel::Passthrough:
      return glsl::kPassthroughFragment;
    case FragmentKernel::Saturation:
      return glsl::kSaturationFragment;
    case FragmentKernel::Monochrome:
      return glsl::kMonochromeFragment;
    case FragmentKernel::Gamma:
      return glsl::kGammaFragment;
    case FragmentKernel::Exposure:
      return glsl::kExposureFragment;
  }
  return nullptr;
}

const char* vertexText(VertexStage stage) {
  switch (stage) {
    case VertexStage::Passthrough:
      return glsl::kPassthroughVertex;
    case VertexStage::Transform:
      return glsl::kTransformVertex;
  }
  return nullptr;
}

// The shader, or 0 with the compiler's log in `log`.
GLuint compile(GLenum kind, const char* text, std::string& log) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string text_(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, length, nullptr, text_.data());
  log = text_.c_str();
  if (log.empty()) log = "the shader did not compile";
  glDeleteShader(shader);
  return 0;
}

// ---------------------------------------------------------------------------------------------

class GlesBackend final : public Backend {
 public:
  explicit GlesBackend(std::shared_ptr<GlesDevice> device) : device_(std::move(device)) {}

  const char* name() const override { return "gles"; }
  int maximumTextureSize() const override { return device_->info().maximumTextureSize; }

  std::unique_ptr<Texture> createTexture(int width, int height, const VizelTextureOptions&,
                                         bool) override {
    if (width <= 0 || height <= 0 || width > maximumTextureSize() ||
        height > maximumTextureSize()) {
      return nullptr;
    }
    GlesDevice::Scope scope(*device_);
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Clamp to edge always (the only wrap GLES 2 allows for sizes that are not powers of two).
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &name);
      return nullptr;
    }
    auto texture = std::make_unique<GlesTexture>(device_, width, height, name);
    // New storage starts transparent black, as the processor back end's does.
    if (texture->bindAsTarget()) {
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    return texture;
  }

  std::unique_ptr<Program> createProgram(const ProgramRecipe& recipe, ProgramLogs& logs) override {
    const char* vertex = vertexText(recipe.vertex);
    const char* fragment = fragmentText(recipe.fragment);
    if (!vertex) {
      logs.program = "unknown vertex stage";
      return nullptr;
    }
    if (!fragment) {
      logs.program = "unknown fragment kernel";
      return nullptr;
    }
    GlesDevice::Scope scope(*device_);
    const GLuint vertexShader = compile(GL_VERTEX_SHADER, vertex, logs.vertex);
    const std::string fragmentSource = withSampling(fragment);
    const GLuint fragmentShader =
        vertexShader ? compile(GL_FRAGMENT_SHADER, fragmentSource.c_str(), logs.fragment) : 0;
    if (!fragmentShader) {
      if (vertexShader) glDeleteShader(vertexShader);
      logs.program = "a shader did not compile";
      return nullptr;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vertexShader);
    glAttachShader(program, fragmentShader);
    glBindAttribLocation(program, kPositionAttribute, "position");
    glBindAttribLocation(program, kTextureCoordinateAttribute, "inputTextureCoordinate");
    glLinkProgram(program);
    glDeleteShader(vertexShader);  // freed with the program
    glDeleteShader(fragmentShader);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      GLint length = 0;
      glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
      std::string text(static_cast<std::size_t>(std::max(length, 1)), '\0');
      glGetProgramInfoLog(program, length, nullptr, text.data());
      logs.program = text.c_str();
      if (logs.program.empty()) logs.program = "the program did not link";
      glDeleteProgram(program);
      return nullptr;
    }
    // Every active uniform by name; the sampler reads texture unit 0, where draws bind the input.
    std::vector<Uniform> uniforms;
    const GLint inputSize = glGetUniformLocation(program, "umbrixInputSize");
    const GLint linear = glGetUniformLocation(program, "umbrixLinear");
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    glUseProgram(program);
    for (GLint i = 0; i < count; ++i) {
      char name[128] = {};
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
      if (std::string_view(name).rfind("umbrix", 0) == 0) continue;  // the back end's own
      Uniform u;
      u.name = name;
      u.location = glGetUniformLocation(program, name);
      u.type = type;
      if (type == GL_SAMPLER_2D) glUniform1i(u.location, 0);
      uniforms.push_back(std::move(u));
    }
    return std::make_unique<GlesProgram>(device_, program, std::move(uniforms), inputSize, linear);
  }

  void draw(const QuadDraw& d) override {
    auto* target = static_cast<GlesTexture*>(d.target);
    if (!target) return;
    GlesDevice::Scope scope(*device_);
    if (!target->bindAsTarget()) return;
    glDisable(GL_DITHER);  // the processor back end rounds each value the same way everywhere
    glDisable(GL_BLEND);
    glClearColor(d.clearColor[0], d.clearColor[1], d.clearColor[2], d.clearColor[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    auto* program = static_cast<GlesProgram*>(d.program);
    const auto* input = static_cast<const GlesTexture*>(d.input);
    if (!program || !input || !d.vertices || !d.textureCoordinates) return;
    // Linear both ways: the program filters (see kSamplingPrelude) from nearest texels. Mixed
    // filters need the driver's choice between minifying and magnifying, so the driver filters.
    const bool minLinear = d.sampler.minFilter != kVizelGLNearest;
    const bool magLinear = d.sampler.magFilter != kVizelGLNearest;
    const bool filterHere = minLinear && magLinear;
    program->use(input->width(), input->height(), filterHere);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, input->name());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    minLinear && !filterHere ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER,
                    magLinear && !filterHere ? GL_LINEAR : GL_NEAREST);
    // Client-side arrays: four vertices do not need a buffer object.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(kPositionAttribute);
    glEnableVertexAttribArray(kTextureCoordinateAttribute);
    glVertexAttribPointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, d.vertices);
    glVertexAttribPointer(kTextureCoordinateAttribute, 2, GL_FLOAT, GL_FALSE, 0,
                          d.textureCoordinates);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(kPositionAttribute);
    glDisableVertexAttribArray(kTextureCoordinateAttribute);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

 private:
  std::shared_ptr<GlesDevice> device_;
};

}  // namespace

platform::Result<std::unique_ptr<Backend>> makeGlesBackend() {
  platform::Result<std::shared_ptr<GlesDevice>> device = GlesDevice::shared();
  if (!device) return device.error();
  return std::unique_ptr<Backend>(std::make_unique<GlesBackend>(std::move(*device)));
}

platform::Result<const GlesDeviceInfo*> glesDeviceInfo() {
  platform::Result<std::shared_ptr<GlesDevice>> device = GlesDevice::shared();
  if (!device) return device.error();
  return &(*device)->info();
}

}  // namespace umbrix::render
