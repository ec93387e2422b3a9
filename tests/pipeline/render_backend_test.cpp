// The processor back end's drawing conventions: texel centres, clamp to edge, nearest and
// linear filtering, the clear around a smaller quad, rounding, and row splitting.

#include <gtest/gtest.h>

#include <random>

#include "pipeline/render/cpu_backend.h"

using namespace umbrix;

using namespace umbrix::render;

namespace {

const float kFullQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
const float kIdentityCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};

struct Fixture {
  std::unique_ptr<Backend> backend = makeCpuBackend(2);
  ProgramLogs logs;
  std::unique_ptr<Program> passthrough = backend->createProgram({}, logs);

  std::unique_ptr<Texture> texture(int w, int h, const std::vector<std::uint8_t>& rgba = {}) {
    auto t = backend->createTexture(w, h, VizelTextureOptions{}, false);
    if (!rgba.empty()) t->upload(rgba.data(), std::size_t(w) * 4, PixelLayout::RGBA);
    return t;
  }
  void draw(Texture& target, const Texture& input, Program& program, std::uint32_t filter,
            const float* vertices = kFullQuad, std::array<float, 4> clear = {0, 0, 0, 0}) {
    QuadDraw d;
    d.target = &target;
    d.clearColor = clear;
    d.program = &program;
    d.input = &input;
    d.sampler = {filter, filter};
    d.vertices = vertices;
    d.textureCoordinates = kIdentityCoordinates;
    backend->draw(d);
  }
};

std::vector<int> reds(const Texture& t, int row) {
  std::vector<int> out;
  for (int x = 0; x < t.width(); ++x)
    out.push_back(t.bytes()[std::size_t(row) * t.bytesPerRow() + x * 4]);
  return out;
}

}  // namespace

TEST(CpuBackend, MagnificationSamplesAtTexelCentresAndClampsToEdge) {
  Fixture f;
  auto input = f.texture(2, 1, {0, 0, 0, 255, 200, 0, 0, 255});
  auto target = f.texture(4, 1);
  f.draw(*target, *input, *f.passthrough, kVizelGLLinear);
  // Pixel centres fall at u = -0.25, 0.25, 0.75, 1.25 texels: clamped, mixed, mixed, clamped.
  EXPECT_EQ(reds(*target, 0), (std::vector<int>{0, 50, 150, 200}));
  f.draw(*target, *input, *f.passthrough, kVizelGLNearest);
  EXPECT_EQ(reds(*target, 0), (std::vector<int>{0, 0, 200, 200}));
}

TEST(CpuBackend, MinificationUsesTheMinifyingFilter) {
  Fixture f;
  auto input = f.texture(4, 1, {0, 0, 0, 255, 100, 0, 0, 255, 200, 0, 0, 255, 250, 0, 0, 255});
  auto target = f.texture(2, 1);
  f.draw(*target, *input, *f.passthrough, kVizelGLLinear);
  EXPECT_EQ(reds(*target, 0), (std::vector<int>{50, 225}));  // between texels 0|1 and 2|3
  QuadDraw d;
  d.target = target.get();
  d.program = f.passthrough.get();
  d.input = input.get();
  d.sampler = {kVizelGLNearest, kVizelGLLinear};  // min nearest, mag linear
  d.vertices = kFullQuad;
  d.textureCoordinates = kIdentityCoordinates;
  f.backend->draw(d);
  EXPECT_EQ(reds(*target, 0), (std::vector<int>{100, 250}));
}

TEST(CpuBackend, ClearsWhatTheQuadDoesNotCover) {
  Fixture f;
  auto input = f.texture(1, 1, {10, 20, 30, 40});
  auto target = f.texture(4, 4);
  const float half[8] = {-0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  f.draw(*target, *input, *f.passthrough, kVizelGLLinear, half, {0, 0, 1, 1});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t* p = target->bytes() + y * target->bytesPerRow() + x * 4;
      const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      const std::vector<int> expected =
          inside ? std::vector<int>{10, 20, 30, 40} : std::vector<int>{0, 0, 255, 255};
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), expected) << x << "," << y;
    }
  }
}

TEST(CpuBackend, BgraUploadAndUniformNames) {
  Fixture f;
  auto t = f.texture(1, 1);
  const std::uint8_t bgra[4] = {1, 2, 3, 4};
  t->upload(bgra, 4, PixelLayout::BGRA);
  EXPECT_EQ((std::vector<int>{t->bytes()[0], t->bytes()[1], t->bytes()[2], t->bytes()[3]}),
            (std::vector<int>{3, 2, 1, 4}));
  auto mono =
      f.backend->createProgram({VertexStage::Passthrough, FragmentKernel::Monochrome}, f.logs);
  auto transform =
      f.backend->createProgram({VertexStage::Transform, FragmentKernel::Passthrough}, f.logs);
  EXPECT_GE(mono->uniformIndex("intensity"), 0);
  EXPECT_GE(mono->uniformIndex("filterColor"), 0);
  EXPECT_GE(mono->uniformIndex("inputImageTexture"), 0);
  EXPECT_EQ(mono->uniformIndex("gamma"), -1);
  EXPECT_GE(transform->uniformIndex("transformMatrix"), 0);
  EXPECT_GE(transform->uniformIndex("orthographicMatrix"), 0);
  EXPECT_EQ(f.backend->createTexture(0, 5, VizelTextureOptions{}, false), nullptr);
}

TEST(CpuBackend, RowsSplitAcrossThreadsGiveTheSameResult) {
  // Big enough to be split; a zoomed, filtered draw exercises the general path on every row.
  std::mt19937 random(3);
  const int w = 640, h = 360;
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
  for (auto& p : pixels) p = std::uint8_t(random());
  ProgramLogs logs;
  auto single = makeCpuBackend(1);
  auto multi = makeCpuBackend(4);
  const float zoomed[8] = {-1.3f, -1.2f, 1.1f, -1.2f, -1.3f, 1.4f, 1.1f, 1.4f};
  std::vector<std::vector<std::uint8_t>> results;
  for (Backend* backend : {single.get(), multi.get()}) {
    auto input = backend->createTexture(w, h, VizelTextureOptions{}, false);
    input->upload(pixels.data(), std::size_t(w) * 4, PixelLayout::RGBA);
    auto target = backend->createTexture(w, h, VizelTextureOptions{}, false);
    auto program =
        backend->createProgram({VertexStage::Passthrough, FragmentKernel::Saturation}, logs);
    const float saturation = 0.3f;
    program->setFloat(program->uniformIndex("saturation"), saturation);
    for (int round = 0; round < 3; ++round) {
      QuadDraw d;
      d.target = target.get();
      d.program = program.get();
      d.input = input.get();
      d.vertices = zoomed;
      d.textureCoordinates = kIdentityCoordinates;
      backend->draw(d);
    }
    results.emplace_back(target->bytes(), target->bytes() + pixels.size());
  }
  EXPECT_EQ(results[0], results[1]);
}
