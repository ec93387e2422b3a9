// The processor back end's drawing conventions: texel centres, clamp to edge, nearest and
// linear filtering, the clear around a smaller quad, rounding, and row splitting.

#include <gtest/gtest.h>

#include <random>

#include "pipeline/render/cpu_backend.h"

using namespace umbrix;

using namespace umbrix::render;

namespace {

// Clip-space corners in the order bottom-left, bottom-right, top-left, top-right.
// kIdentityCoordinates gives the same corners in 0..1, so the whole input maps onto the whole
// target.
const float kFullQuad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
const float kIdentityCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};

// Each test gets its own CPU backend and a program built from an empty description, used as the
// plain copy. makeCpuBackend's argument is the thread count, as the single and multi backends in
// the row-split test show.
struct Fixture {
  std::unique_ptr<Backend> backend = makeCpuBackend(2);
  ProgramLogs logs;
  std::unique_ptr<Program> passthrough = backend->createProgram({}, logs);

  // Uploads only when bytes are given, with rows of w * 4 bytes; otherwise the texture keeps
  // whatever it was created with.
  std::unique_ptr<Texture> texture(int w, int h, const std::vector<std::uint8_t>& rgba = {}) {
    auto t = backend->createTexture(w, h, VizelTextureOptions{}, false);
    if (!rgba.empty()) t->upload(rgba.data(), std::size_t(w) * 4, PixelLayout::RGBA);
    return t;
  }
  // Uses the same filter for minifying and magnifying, always uses identity coordinates, and
  // clears to transparent black unless told otherwise.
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

// Rows are indexed by bytesPerRow, which may be more than width * 4.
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

// Shrinking 4 texels to 2 puts the pixel centres at texel positions 1.0 and 3.0. Linear filtering
// mixes the texel pairs evenly; nearest takes texels 1 and 3, giving 100 and 250.
TEST(CpuBackend, MinificationUsesTheMinifyingFilter) {
  Fixture f;
  auto input = f.texture(4, 1, {0, 0, 0, 255, 100, 0, 0, 255, 200, 0, 0, 255, 250, 0, 0, 255});
  auto target = f.texture(2, 1);
  f.draw(*target, *input, *f.passthrough, kVizelGLLinear);
  EXPECT_EQ(reds(*target, 0), (std::vector<int>{50, 225}));  // between texels 0|1 and 2|3
  // Mixed filters show that the minifying one is chosen when the quad shrinks the input.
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
  // A BGRA upload is stored as RGBA, so the first and third bytes swap.
  t->upload(bgra, 4, PixelLayout::BGRA);
  EXPECT_EQ((std::vector<int>{t->bytes()[0], t->bytes()[1], t->bytes()[2], t->bytes()[3]}),
            (std::vector<int>{3, 2, 1, 4}));
  // Uniform names depend on the stages chosen: the monochrome kernel exposes its own names but not
  // gamma's, and the transform vertex stage adds the two matrices.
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
  // A zero width gives no texture.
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
  // This quad reaches past the target on every side, so the draw zooms and clips rather than
  // copying.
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
    // Three draws into the same target on each backend.
    for (int round = 0; round < 3; ++round) {
      QuadDraw d;
      d.target = target.get();
      d.program = program.get();
      d.input = input.get();
      d.vertices = zoomed;
      d.textureCoordinates = kIdentityCoordinates;
      backend->draw(d);
    }
    // Compares width * 4 * height bytes from the start of each buffer.
    results.emplace_back(target->bytes(), target->bytes() + pixels.size());
  }
  EXPECT_EQ(results[0], results[1]);
}

// A plain scale takes the vector blends; a gamma of 1 gives every sample back through the
// per-pixel float path, so both must give the same bytes for every size, up or down, and for a
// quad that leaves a border.
TEST(CpuBackend, AScaledPlainDrawGivesThePerPixelBytes) {
  // A gamma of 1 leaves every value unchanged through the per-pixel path, so its output serves as
  // the reference for the plain draw's bytes.
  std::mt19937 random(7);
  const int w = 203, h = 117;
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
  for (auto& p : pixels) p = std::uint8_t(random());
  Fixture f;
  auto input = f.texture(w, h, pixels);
  auto gamma = f.backend->createProgram({VertexStage::Passthrough, FragmentKernel::Gamma}, f.logs);
  gamma->setFloat(gamma->uniformIndex("gamma"), 1.0f);
  const float inset[8] = {-0.8f, -0.9f, 0.7f, -0.9f, -0.8f, 0.95f, 0.7f, 0.95f};
  const struct {
    int width, height;
    const float* vertices;
  } cases[] = {{101, 58, kFullQuad},  {150, 300, kFullQuad}, {640, 360, kFullQuad},
               {203, 117, kFullQuad}, {37, 1000, kFullQuad}, {300, 200, inset}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto plain = f.texture(c.width, c.height), perPixel = f.texture(c.width, c.height);
    f.draw(*plain, *input, *f.passthrough, kVizelGLLinear, c.vertices);
    f.draw(*perPixel, *input, *gamma, kVizelGLLinear, c.vertices);
    // Only the first width * 4 bytes of each row are compared, since rows may be padded to
    // bytesPerRow.
    const std::size_t bytes = std::size_t(c.width) * 4;
    for (int y = 0; y < c.height; ++y) {
      const std::uint8_t* a = plain->bytes() + std::size_t(y) * plain->bytesPerRow();
      const std::uint8_t* b = perPixel->bytes() + std::size_t(y) * perPixel->bytesPerRow();
      ASSERT_TRUE(std::equal(a, a + bytes, b)) << "row " << y;
    }
  }
}

TEST(CpuBackend, OnePassDrawOfAQuadWhoseHalvesZoomDifferentlyGivesTheStageByStageBytes) {
  // A diamond whose two triangles meet on the vertical line through the middle: the left one
  // stretches the first 30 % of each source row over its half, the right one squeezes the
  // rest into the other, so the two triangles blend different columns with different weights
  // in every row that both cross. The rows v follow y alike in both.
  const float diamond[8] = {-1, 0, 0, -1, 0, 1, 1, 0};
  const float kinked[8] = {0, 0.5f, 0.3f, 0, 0.3f, 1, 1, 0.5f};
  // Identity matrices leave the transform stage's geometry exactly as the vertices give it.
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  struct Size {
    int w, h;
  };
  // Odd sizes that are no multiple of any vector width, and one split into bands of rows.
  const Size sizes[] = {{37, 23}, {61, 97}, {330, 250}};
  std::mt19937 random(11);
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    std::vector<std::uint8_t> pixels(std::size_t(size.w) * size.h * 4);
    for (auto& p : pixels) p = std::uint8_t(random());
    Fixture f;
    auto saturation =
        f.backend->createProgram({VertexStage::Passthrough, FragmentKernel::Saturation}, f.logs);
    saturation->setFloat(saturation->uniformIndex("saturation"), 0.6f);
    auto transform =
        f.backend->createProgram({VertexStage::Transform, FragmentKernel::Passthrough}, f.logs);
    transform->setMat4(transform->uniformIndex("transformMatrix"), identity);
    transform->setMat4(transform->uniformIndex("orthographicMatrix"), identity);
    auto gamma =
        f.backend->createProgram({VertexStage::Passthrough, FragmentKernel::Gamma}, f.logs);
    gamma->setFloat(gamma->uniformIndex("gamma"), 1.4f);
    // Every stage clears to the same colour, so the pixels outside the diamond are cleared and
    // then pass through gamma in both paths.
    const std::array<float, 4> clear = {0.2f, 0.4f, 0.6f, 1.0f};

    auto input = f.texture(size.w, size.h, pixels);
    // Each intermediate texture stays alive in steps, because the next stage reads it as input.
    std::vector<std::unique_ptr<Texture>> steps;
    const Texture* previous = input.get();
    const struct {
      Program* program;
      const float* vertices;
      const float* coordinates;
    } stages[] = {{saturation.get(), kFullQuad, kIdentityCoordinates},
                  {transform.get(), diamond, kinked},
                  {gamma.get(), kFullQuad, kIdentityCoordinates}};
    std::vector<FusedStage> fusedStages;
    for (const auto& stage : stages) {
      steps.push_back(f.texture(size.w, size.h));
      QuadDraw d;
      d.target = steps.back().get();
      d.clearColor = clear;
      d.program = stage.program;
      d.input = previous;
      d.vertices = stage.vertices;
      d.textureCoordinates = stage.coordinates;
      f.backend->draw(d);
      previous = steps.back().get();
      // Each fused stage mirrors its QuadDraw, using the same program, clear, vertices and
      // coordinates, so the single pass has exactly what the separate draws had.
      FusedStage s;
      s.program = stage.program;
      s.clearColor = clear;
      s.vertices = stage.vertices;
      s.textureCoordinates = stage.coordinates;
      fusedStages.push_back(s);
    }
    auto target = f.texture(size.w, size.h);
    FusedDraw fused;
    fused.target = target.get();
    fused.input = input.get();
    fused.stages = fusedStages.data();
    fused.stageCount = int(fusedStages.size());
    // drawFused must accept this chain of stages for the comparison to mean anything.
    ASSERT_TRUE(f.backend->drawFused(fused));

    // The one pass gives the stage-by-stage bytes exactly, the clear around the diamond included.
    const Texture& reference = *steps.back();
    for (int y = 0; y < size.h; ++y) {
      for (int x = 0; x < size.w * 4; ++x) {
        // Both textures come from the same backend at the same size, so the target's row stride is
        // used for both.
        const std::size_t at = std::size_t(y) * target->bytesPerRow() + std::size_t(x);
        ASSERT_EQ(int(target->bytes()[at]), int(reference.bytes()[at]))
            << "pixel (" << x / 4 << "," << y << ") channel " << x % 4;
      }
    }
  }
}
