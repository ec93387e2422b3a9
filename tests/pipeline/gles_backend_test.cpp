// The OpenGL ES 2 back end against the processor back end, the reference: every filter and the
// whole low-light chain agree within 1 per 8-bit channel on random and edge pictures, for each
// input rotation and sampler; pixels survive upload and read-back at odd sizes and strides; and
// UMBRIX_RENDER picks the back end it names. Runs on whatever EGL driver the machine has (Mesa's
// software rasteriser in CI); skipped, saying why, where there is none.

#include "pipeline/render/gles_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/render/backend_selection.h"
#include "pipeline/render/cpu_backend.h"
#include "pipeline/render/egl_device.h"
#include "pipeline/vizel_types.h"

using namespace umbrix;

using namespace umbrix::render;

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  Image() = default;
  Image(int w, int h) : width(w), height(h), rgba(std::size_t(w) * h * 4) {}
  std::uint8_t* at(int x, int y) { return &rgba[(std::size_t(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

Image randomImage(int w, int h, unsigned seed) {
  Image p(w, h);
  std::mt19937 random(seed);
  for (auto& byte : p.rgba) byte = static_cast<std::uint8_t>(random());
  return p;
}

// Saturated primaries, black, white and the values next to them: where clamping and the
// overlay's two branches meet.
Image edgeImage(int w, int h) {
  const std::uint8_t values[] = {0, 1, 127, 128, 254, 255};
  Image p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = x + 3 * y;
      std::uint8_t* q = p.at(x, y);
      q[0] = values[i % 6];
      q[1] = values[(i / 6) % 6];
      q[2] = values[(i / 36) % 6];
      q[3] = (i % 5 == 0) ? 0 : 255;
    }
  }
  return p;
}

// The largest difference of any channel, with where it is.
int worstDifference(const Image& a, const Image& b, std::string& where) {
  int worst = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        const int d = std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
        if (d > worst) {
          worst = d;
          std::ostringstream text;
          text << "at (" << x << "," << y << ") channel " << c << ": gles " << int(a.at(x, y)[c])
               << ", cpu " << int(b.at(x, y)[c]);
          where = text.str();
        }
      }
    }
  }
  return worst;
}

const float kFullQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};

// One draw as a filter makes it: its program, uniform values and, for the zoom, the factor.
struct Step {
  ProgramRecipe recipe;
  std::map<std::string, std::vector<float>> uniforms;
  float zoom = 0;  // > 0: the transform filter's scale, geometry from the frame it draws into
};

Step saturation(float s) {
  return {{VertexStage::Passthrough, FragmentKernel::Saturation}, {{"saturation", {s}}}};
}
Step monochrome(float intensity, std::vector<float> color) {
  return {{VertexStage::Passthrough, FragmentKernel::Monochrome},
          {{"intensity", {intensity}}, {"filterColor", std::move(color)}}};
}
Step gamma(float g) {
  return {{VertexStage::Passthrough, FragmentKernel::Gamma}, {{"gamma", {g}}}};
}
Step exposure(float e) {
  return {{VertexStage::Passthrough, FragmentKernel::Exposure}, {{"exposure", {e}}}};
}
Step zoom(float factor) {
  return {{VertexStage::Transform, FragmentKernel::Passthrough}, {}, factor};
}

// The zoom's quad and matrices as the transform filter sets them for a frame of this size.
std::vector<float> zoomGeometry(Step& step, int width, int height) {
  const float nh = float(height) / float(width);
  const auto ortho = VizelTransformFilter::orthographicMatrix(-1, 1, -nh, nh, -1, 1, false);
  const auto transform =
      VizelTransform3D::fromAffine(platform::AffineTransform::makeScale(step.zoom, step.zoom))
          .glMatrix();
  step.uniforms["transformMatrix"] = {transform.begin(), transform.end()};
  step.uniforms["orthographicMatrix"] = {ortho.begin(), ortho.end()};
  return {-1, -nh, 1, -nh, -1, nh, 1, nh};
}

// Draws the steps one after another on the back end, the first reading the picture turned by
// `rotation`, and reads the result back.
Image runSteps(Backend& backend, const Image& in, VizelRotationMode rotation, std::uint32_t filter,
               const std::vector<Step>& steps) {
  const platform::Size size = VizelRotatedSize({double(in.width), double(in.height)}, rotation);
  const int w = int(size.width), h = int(size.height);
  auto current = backend.createTexture(in.width, in.height, VizelTextureOptions{}, false);
  current->upload(in.rgba.data(), std::size_t(in.width) * 4, PixelLayout::RGBA);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step step = steps[i];
    std::vector<float> vertices(kFullQuad, kFullQuad + 8);
    if (step.zoom > 0) vertices = zoomGeometry(step, w, h);
    ProgramLogs logs;
    auto program = backend.createProgram(step.recipe, logs);
    EXPECT_NE(program, nullptr) << logs.program << logs.vertex << logs.fragment;
    if (!program) return {};
    for (const auto& [name, values] : step.uniforms) {
      const int index = program->uniformIndex(name);
      EXPECT_GE(index, 0) << name;
      if (values.size() == 1) program->setFloat(index, values[0]);
      if (values.size() == 3) program->setVec3(index, values.data());
      if (values.size() == 4) program->setVec4(index, values.data());
      if (values.size() == 16) program->setMat4(index, values.data());
    }
    auto target = backend.createTexture(w, h, VizelTextureOptions{}, false);
    QuadDraw d;
    d.target = target.get();
    d.program = program.get();
    d.input = current.get();
    d.sampler = {filter, filter};
    d.vertices = vertices.data();
    d.textureCoordinates = VizelFilterTextureCoordinates(i == 0 ? rotation : kVizelNoRotation);
    backend.draw(d);
    current = std::move(target);
  }
  Image out(current->width(), current->height());
  current->readRGBA(out.rgba.data(), std::size_t(out.width) * 4);
  return out;
}

const VizelRotationMode kRotations[] = {kVizelNoRotation,
                                        kVizelRotateLeft,
                                        kVizelRotateRight,
                                        kVizelFlipVertical,
                                        kVizelFlipHorizonal,
                                        kVizelRotateRightFlipVertical,
                                        kVizelRotateRightFlipHorizontal,
                                        kVizelRotate180};

class GlesBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::unique_ptr<Backend>> made = makeGlesBackend();
    if (!made) GTEST_SKIP() << "no OpenGL ES 2 over EGL here: " << made.error().message;
    gles = std::move(*made);
  }

  // The steps on both back ends, for every rotation, sampler and picture. Chained, each of our
  // steps is compared with the reference's drawing of the same input (our previous step's): an
  // 8-bit step of 1 early in the chain legitimately grows in the later steps (gamma 0.7 is three
  // times as steep near black, exposure +1 doubles), so only the steps can be held to 1.
  void expectSameAsReference(const std::string& what, int w, int h, const std::vector<Step>& steps,
                             bool chained = false) {
    const std::pair<const char*, Image> pictures[] = {
        {"random", randomImage(w, h, unsigned(w * 131 + h))}, {"edge", edgeImage(w, h)}};
    for (const auto& [pictureName, picture] : pictures) {
      for (VizelRotationMode rotation : kRotations) {
        for (std::uint32_t filter : {kVizelGLLinear, kVizelGLNearest}) {
          const std::string label = what + " on " + pictureName + " " + std::to_string(w) + "x" +
                                    std::to_string(h) + " rotation " +
                                    std::to_string(int(rotation)) +
                                    (filter == kVizelGLLinear ? " linear" : " nearest");
          Image input = picture;
          VizelRotationMode turn = rotation;
          const std::size_t rounds = chained ? steps.size() : 1;
          for (std::size_t i = 0; i < rounds; ++i) {
            const std::vector<Step> drawn = chained ? std::vector<Step>{steps[i]} : steps;
            const Image ours = runSteps(*gles, input, turn, filter, drawn);
            const Image reference = runSteps(*cpu, input, turn, filter, drawn);
            const std::string stage = chained ? label + " step " + std::to_string(i) : label;
            ASSERT_EQ(ours.width, reference.width) << stage;
            ASSERT_EQ(ours.height, reference.height) << stage;
            std::string where;
            EXPECT_LE(worstDifference(ours, reference, where), 1) << stage << ": " << where;
            input = ours;
            turn = kVizelNoRotation;
          }
        }
      }
    }
  }

  std::unique_ptr<Backend> gles;
  std::unique_ptr<Backend> cpu = makeCpuBackend(2);
};

}  // namespace

TEST_F(GlesBackendTest, EachFilterMatchesTheProcessorBackEnd) {
  const int w = 37, h = 23;  // odd, not a multiple of 4 in either direction
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"passthrough", {Step{}}},
      {"saturation 0", {saturation(0)}},
      {"saturation 0.5", {saturation(0.5f)}},
      {"saturation 1.6", {saturation(1.6f)}},
      {"green tint", {monochrome(1.0f, {0, 1, 0})}},
      {"sepia tint 0.4", {monochrome(0.4f, {0.6f, 0.45f, 0.3f})}},
      {"gamma 0.7", {gamma(0.7f)}},
      {"gamma 1.8", {gamma(1.8f)}},
      {"exposure +1", {exposure(1.0f)}},
      {"exposure -0.5", {exposure(-0.5f)}},
  };
  for (const auto& c : cases) expectSameAsReference(c.name, w, h, c.steps);

  // The zoom at an even size. At an odd one the middle pixel sits exactly on a texel centre,
  // where the reference's fixed-point walk, flipped, arrives a hair short and weighs the texel
  // before with 1/256 on each axis (2 off): the reference's rounding, not ours. For the same
  // reason no zoom here lands pixel centres on texel edges or centres elsewhere (0.8 at 37x23
  // puts row 9 on a texel edge, where nearest may take either texel).
  const struct {
    const char* name;
    float factor;
  } zooms[] = {{"zoom 1.37", 1.37f}, {"zoom 0.73 (clears the border)", 0.73f}};
  for (const auto& z : zooms) expectSameAsReference(z.name, 36, 22, {zoom(z.factor)});
}

TEST_F(GlesBackendTest, TheLowLightChainMatchesTheProcessorBackEnd) {
  // The camera's five filters in its order, for two looks, at a small and a wide size (even: see
  // the zoom above), each step from what our previous step drew.
  for (const auto& [w, h] : {std::pair{36, 22}, std::pair{96, 54}}) {
    expectSameAsReference(
        "green chain", w, h,
        {saturation(0.5f), monochrome(1.0f, {0, 1, 0}), gamma(0.7f), zoom(1.37f), exposure(1.0f)},
        true);
    expectSameAsReference("sepia chain", w, h,
                          {saturation(1.6f), monochrome(0.4f, {0.6f, 0.45f, 0.3f}), gamma(1.8f),
                           zoom(0.73f), exposure(-0.5f)},
                          true);
  }
}

TEST_F(GlesBackendTest, PixelsSurviveUploadAndReadBackAtOddSizesAndStrides) {
  // Sizes whose rows are no multiple of 8 or 16 bytes and heights no multiple of 4; strides with
  // padding after each row. A read that assumed tight or 4-row-aligned storage would shift rows.
  const struct {
    int width, height, sourcePadding, destinationPadding;
    PixelLayout layout;
  } cases[] = {
      {1, 1, 0, 0, PixelLayout::RGBA}, {3, 5, 0, 0, PixelLayout::RGBA},
      {5, 3, 3, 1, PixelLayout::RGBA}, {7, 6, 4, 12, PixelLayout::BGRA},
      {1, 9, 1, 3, PixelLayout::BGRA}, {33, 2, 0, 0, PixelLayout::BGRA},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                             (c.layout == PixelLayout::BGRA ? " BGRA" : " RGBA") + " padding " +
                             std::to_string(c.sourcePadding) + "/" +
                             std::to_string(c.destinationPadding);
    const std::size_t sourceStride = std::size_t(c.width) * 4 + c.sourcePadding;
    const std::size_t destinationStride = std::size_t(c.width) * 4 + c.destinationPadding;
    std::vector<std::uint8_t> source(sourceStride * c.height);
    std::mt19937 random(unsigned(c.width * 7 + c.height));
    for (auto& byte : source) byte = std::uint8_t(random());
    auto texture = gles->createTexture(c.width, c.height, VizelTextureOptions{}, false);
    ASSERT_NE(texture, nullptr) << what;
    EXPECT_EQ(texture->bytes(), nullptr) << what;  // the pixels live in the driver
    texture->upload(source.data(), sourceStride, c.layout);
    std::vector<std::uint8_t> read(destinationStride * c.height, 0xAB);
    texture->readRGBA(read.data(), destinationStride);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const std::uint8_t* in = &source[y * sourceStride + x * 4];
        const std::uint8_t* out = &read[y * destinationStride + x * 4];
        const bool bgra = c.layout == PixelLayout::BGRA;
        const std::vector<int> expected{in[bgra ? 2 : 0], in[1], in[bgra ? 0 : 2], in[3]};
        ASSERT_EQ((std::vector<int>{out[0], out[1], out[2], out[3]}), expected)
            << what << " at (" << x << "," << y << ")";
      }
      for (int p = 0; p < c.destinationPadding; ++p) {
        ASSERT_EQ(read[y * destinationStride + c.width * 4 + p], 0xAB)
            << what << ": padding of row " << y << " written";
      }
    }
  }
}

TEST_F(GlesBackendTest, NewTexturesClearsAndUniformNamesAgreeWithTheReference) {
  // A new texture is transparent black, a clear-only draw and the clear around a smaller quad
  // give the reference's bytes.
  const Image input = randomImage(5, 4, 9);
  const float half[8] = {-0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  std::vector<Image> results;
  for (Backend* backend : {gles.get(), cpu.get()}) {
    auto fresh = backend->createTexture(6, 5, VizelTextureOptions{}, false);
    Image untouched(6, 5);
    fresh->readRGBA(untouched.rgba.data(), 6 * 4);
    results.push_back(untouched);
    auto source = backend->createTexture(5, 4, VizelTextureOptions{}, false);
    source->upload(input.rgba.data(), 5 * 4, PixelLayout::RGBA);
    ProgramLogs logs;
    auto program = backend->createProgram({}, logs);
    for (bool quad : {false, true}) {
      QuadDraw d;
      d.target = fresh.get();
      d.clearColor = {0.2f, 0.4f, 1.0f, 0.6f};
      if (quad) {
        d.program = program.get();
        d.input = source.get();
        d.vertices = half;
        d.textureCoordinates = VizelFilterTextureCoordinates(kVizelNoRotation);
      }
      backend->draw(d);
      Image out(6, 5);
      fresh->readRGBA(out.rgba.data(), 6 * 4);
      results.push_back(out);
    }
  }
  const char* names[] = {"a new texture", "a clear-only draw", "a half-size quad"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string where;
    EXPECT_LE(worstDifference(results[i], results[i + 3], where), 1) << names[i] << " " << where;
  }
  for (const auto& pixel : {results[0].at(0, 0), results[0].at(5, 4)}) {
    EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}),
              (std::vector<int>{0, 0, 0, 0}));
  }

  // Programs answer to the same uniform names as the reference's, and to no other.
  const char* uniformNames[] = {
      "saturation",   "intensity",       "filterColor",        "gamma",
      "exposure",     "transformMatrix", "orthographicMatrix", "inputImageTexture",
      "umbrixLinear", "umbrixInputSize"};
  for (VertexStage vertex : {VertexStage::Passthrough, VertexStage::Transform}) {
    for (FragmentKernel fragment :
         {FragmentKernel::Passthrough, FragmentKernel::Saturation, FragmentKernel::Monochrome,
          FragmentKernel::Gamma, FragmentKernel::Exposure}) {
      ProgramLogs logs;
      auto ours = gles->createProgram({vertex, fragment}, logs);
      ASSERT_NE(ours, nullptr) << logs.program << logs.vertex << logs.fragment;
      auto reference = cpu->createProgram({vertex, fragment}, logs);
      for (const char* name : uniformNames) {
        EXPECT_EQ(ours->uniformIndex(name) >= 0, reference->uniformIndex(name) >= 0)
            << name << " in program " << int(vertex) << "/" << int(fragment);
      }
    }
  }
  EXPECT_EQ(gles->createTexture(0, 5, VizelTextureOptions{}, false), nullptr);
  EXPECT_EQ(gles->createTexture(gles->maximumTextureSize() + 1, 1, VizelTextureOptions{}, false),
            nullptr);
}

TEST(RenderSelection, ChoicesAndWhatTheMachineOffers) {
  EXPECT_EQ(parseRenderChoice(""), RenderChoice::Auto);
  EXPECT_EQ(parseRenderChoice("auto"), RenderChoice::Auto);
  EXPECT_EQ(parseRenderChoice("cpu"), RenderChoice::Cpu);
  EXPECT_EQ(parseRenderChoice("gles"), RenderChoice::Gles);
  EXPECT_EQ(parseRenderChoice("GLES"), std::nullopt);
  EXPECT_EQ(parseRenderChoice("vulkan"), std::nullopt);

  const GlesAvailability none{false, false, "", "no EGL display"};
  const GlesAvailability software{true, true, "llvmpipe (LLVM 15.0.6, 256 bits)", ""};
  const struct {
    const char* name;
    RenderChoice choice;
    GlesAvailability gles;
    const char* backend;    // nullptr: an error
    const char* mentioned;  // in the note or the error
  } cases[] = {
      {"cpu", RenderChoice::Cpu, software, "cpu", ""},
      {"auto without EGL", RenderChoice::Auto, none, "cpu", "no EGL display"},
      {"auto on a software rasteriser", RenderChoice::Auto, software, "cpu", "llvmpipe"},
      {"gles without EGL", RenderChoice::Gles, none, nullptr, "no EGL display"},
  };
  for (const auto& c : cases) {
    const BackendSelection s = selectBackend(c.choice, c.gles);
    if (c.backend) {
      ASSERT_NE(s.backend, nullptr) << c.name << ": " << s.error;
      EXPECT_STREQ(s.backend->name(), c.backend) << c.name;
      EXPECT_TRUE(s.error.empty()) << c.name << ": " << s.error;
      EXPECT_NE(s.note.find(c.mentioned), std::string::npos) << c.name << ": " << s.note;
    } else {
      EXPECT_EQ(s.backend, nullptr) << c.name;
      EXPECT_NE(s.error.find("UMBRIX_RENDER=gles"), std::string::npos) << c.name << ": " << s.error;
      EXPECT_NE(s.error.find(c.mentioned), std::string::npos) << c.name << ": " << s.error;
    }
  }

  const struct {
    const char* renderer;
    bool software;
  } renderers[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"SwiftShader Device (Subzero)", true},
      {"Software Rasterizer", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"Mali-G52 (Panfrost)", false},
      {"FD618", false},
  };
  for (const auto& r : renderers)
    EXPECT_EQ(isSoftwareRenderer(r.renderer), r.software) << r.renderer;
}

TEST_F(GlesBackendTest, ExplicitGlesOnAnyDriverAndAutoOnlyOnHardware) {
  const platform::Result<const GlesDeviceInfo*> found = glesDeviceInfo();
  ASSERT_TRUE(found) << found.error().message;
  const GlesDeviceInfo* info = *found;
  GlesAvailability here{true, info->software, info->renderer, ""};
  const BackendSelection explicitly = selectBackend(RenderChoice::Gles, here);
  ASSERT_NE(explicitly.backend, nullptr) << explicitly.error;
  EXPECT_STREQ(explicitly.backend->name(), "gles");
  const BackendSelection automatically = selectBackend(RenderChoice::Auto, here);
  ASSERT_NE(automatically.backend, nullptr);
  EXPECT_STREQ(automatically.backend->name(), info->software ? "cpu" : "gles") << info->renderer;
}
