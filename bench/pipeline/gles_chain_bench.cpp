// The five low-light filters drawn by the OpenGL ES 2 back end where EGL is available: the same
// draws the frame graph makes (saturation, green tint, gamma, 1.5x zoom, exposure), each into a
// texture of its own, and the result read back to main memory as the view and the writer need
// it. The label names the GL renderer; on Mesa's software rasteriser this is for information.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/render/egl_device.h"
#include "pipeline/render/gles_backend.h"
#include "pipeline/vizel_types.h"

using namespace umbrix;

namespace {

using namespace umbrix::render;

void BM_LowLightChainGles(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  platform::Result<std::unique_ptr<Backend>> made = makeGlesBackend();
  if (!made) {
    state.SkipWithError(("no OpenGL ES 2 over EGL: " + made.error().message).c_str());
    return;
  }
  std::unique_ptr<Backend> backend = std::move(*made);
  state.SetLabel((*glesDeviceInfo())->renderer);

  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 7 + y);  // the dim, textured picture of the other contenders
      p[1] = std::uint8_t((x ^ y) & 0x3F);
      p[2] = std::uint8_t(y * 3);
      p[3] = 255;
    }
  }
  auto input = backend->createTexture(width, height, VizelTextureOptions{}, false);
  std::unique_ptr<Texture> targets[2] = {
      backend->createTexture(width, height, VizelTextureOptions{}, false),
      backend->createTexture(width, height, VizelTextureOptions{}, false)};
  if (!input || !targets[0] || !targets[1]) {
    state.SkipWithError("the GLES back end cannot store frames of this size");
    return;
  }
  input->upload(pixels.data(), std::size_t(width) * 4, PixelLayout::BGRA);

  ProgramLogs logs;
  const FragmentKernel kernels[5] = {FragmentKernel::Saturation, FragmentKernel::Monochrome,
                                     FragmentKernel::Gamma, FragmentKernel::Passthrough,
                                     FragmentKernel::Exposure};
  std::unique_ptr<Program> programs[5];
  for (int i = 0; i < 5; ++i) {
    programs[i] = backend->createProgram(
        {i == 3 ? VertexStage::Transform : VertexStage::Passthrough, kernels[i]}, logs);
    if (!programs[i]) {
      state.SkipWithError(("a program did not build: " + logs.program).c_str());
      return;
    }
  }
  const float green[3] = {0, 1, 0};
  programs[0]->setFloat(programs[0]->uniformIndex("saturation"), 0.5f);
  programs[1]->setFloat(programs[1]->uniformIndex("intensity"), 1.0f);
  programs[1]->setVec3(programs[1]->uniformIndex("filterColor"), green);
  programs[2]->setFloat(programs[2]->uniformIndex("gamma"), 0.7f);
  programs[4]->setFloat(programs[4]->uniformIndex("exposure"), 1.0f);
  const float nh = float(height) / float(width);
  const auto ortho = VizelTransformFilter::orthographicMatrix(-1, 1, -nh, nh, -1, 1, false);
  const auto zoom =
      VizelTransform3D::fromAffine(platform::AffineTransform::makeScale(1.5, 1.5)).glMatrix();
  programs[3]->setMat4(programs[3]->uniformIndex("orthographicMatrix"), ortho.data());
  programs[3]->setMat4(programs[3]->uniformIndex("transformMatrix"), zoom.data());
  const float zoomQuad[8] = {-1, -nh, 1, -nh, -1, nh, 1, nh};

  std::vector<std::uint8_t> result(pixels.size());
  for (auto _ : state) {
    const Texture* from = input.get();
    for (int i = 0; i < 5; ++i) {
      QuadDraw d;
      d.target = targets[i % 2].get();
      d.program = programs[i].get();
      d.input = from;
      d.vertices = i == 3 ? zoomQuad : VizelFullQuadVertices();
      d.textureCoordinates = VizelFilterTextureCoordinates(kVizelNoRotation);
      backend->draw(d);
      from = d.target;
    }
    from->readRGBA(result.data(), std::size_t(width) * 4);  // waits for the GPU
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_LowLightChainGles)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
