// The low-light chain inside a filter group is drawn in one pass; drawn filter by filter (the
// same filters without the group) it must come out the same within 1 per 8-bit channel, for
// every input rotation, zoom, look and picture size.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_filter_group.h"
#include "pipeline_test_support.h"

using namespace umbrix;

using namespace pipelinetest;

namespace {

// One look: the values Chain's constructor sets on the saturation, monochrome, gamma and exposure
// filters.
struct Look {
  const char* name;
  double saturation, intensity;
  VizelVector4 tint;
  double gamma, exposure;
};

// Two looks with opposing settings: saturation below and above 1, full and partial tint intensity,
// gamma below and above 1, and positive and negative exposure.
const Look kLooks[] = {
    {"green", 0.5, 1.0, {0, 1, 0, 1}, 0.7, 1.0},
    {"sepia", 1.6, 0.4, {0.6f, 0.45f, 0.3f, 1}, 1.8, -0.5},
};

// Five filters wired saturation, monochrome, gamma, transform, exposure and wrapped in a group.
// The group draw and oneByOne push frames into these same filter objects, so both paths see
// identical settings.
struct Chain {
  std::shared_ptr<VizelSaturationFilter> saturation = std::make_shared<VizelSaturationFilter>();
  std::shared_ptr<VizelMonochromeFilter> monochrome = std::make_shared<VizelMonochromeFilter>();
  std::shared_ptr<VizelGammaFilter> gamma = std::make_shared<VizelGammaFilter>();
  std::shared_ptr<VizelTransformFilter> transform = std::make_shared<VizelTransformFilter>();
  std::shared_ptr<VizelExposureFilter> exposure = std::make_shared<VizelExposureFilter>();
  std::shared_ptr<VizelFilterGroup> group = std::make_shared<VizelFilterGroup>();
  // `nearest`: the zoom samples the nearest texel instead of blending four.
  Chain(const Look& look, double zoom, bool nearest = false) {
    // Only the gamma filter's output options change, because its output texture is the one the
    // transform zooms, so this choice decides how the zoom samples.
    if (nearest) {
      VizelTextureOptions options;
      options.minFilter = options.magFilter = kVizelGLNearest;
      gamma->setOutputTextureOptions(options);
    }
    saturation->setSaturation(look.saturation);
    monochrome->setIntensity(look.intensity);
    monochrome->setColor(look.tint);
    gamma->setGamma(look.gamma);
    // A uniform scale by zoom on both axes.
    transform->setAffineTransform(platform::AffineTransform::makeScale(zoom, zoom));
    exposure->setExposure(look.exposure);
    saturation->addTarget(monochrome);
    monochrome->addTarget(gamma);
    gamma->addTarget(transform);
    transform->addTarget(exposure);
    // Frames given to the group enter at saturation and leave from exposure, the same two ends
    // oneByOne wires by hand.
    group->setInitialFilters({saturation});
    group->setTerminalFilter(exposure);
  }
  // The same frame through the same filters, one draw per filter.
  Picture oneByOne(const Picture& in, VizelRotationMode rotation) {
    // The source feeds saturation directly and the sink hangs off exposure, so the group is
    // bypassed and each filter draws on its own.
    auto source = std::make_shared<FrameSource>();
    auto sink = std::make_shared<RecordingInput>();
    source->addTarget(saturation);
    exposure->addTarget(sink);
    source->pushFrame(in, rotation);
    // Detaching afterwards leaves the filters without this source and sink, so later runs do not
    // also feed them.
    source->removeAllTargets();
    exposure->removeTarget(sink);
    // An empty Picture if no frame reached the sink.
    return sink->frames.empty() ? Picture{} : sink->frames.back();
  }
};

// Every byte, alpha included, comes from a generator seeded by the caller, so a given seed always
// gives the same picture.
Picture randomPicture(int w, int h, unsigned seed) {
  Picture p(w, h);
  std::mt19937 random(seed);
  for (auto& byte : p.rgba) byte = static_cast<std::uint8_t>(random());
  return p;
}

// Red ramps from 0 to 255 across the width and green down the height. max(1, ...) keeps a
// one-pixel side from dividing by zero (w = 1 gives red 0). Blue wraps modulo 256 through the byte
// cast: x + y = 40 gives 280, which is stored as 24. Alpha runs from 200 to 249 with x % 50.
Picture gradient(int w, int h) {
  Picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.set(x, y,
            {std::uint8_t(x * 255 / std::max(1, w - 1)), std::uint8_t(y * 255 / std::max(1, h - 1)),
             std::uint8_t((x + y) * 7), std::uint8_t(200 + x % 50)});
  return p;
}

// Columns of saturated primaries and their mixes, with black and white.
Picture primaries(int w, int h) {
  // Eight opaque colours. Pixel (x, y) takes colour (x + 3y) % 8, so each row starts three colours
  // further on: (0, 1) is yellow.
  const Rgba colours[] = {{255, 0, 0, 255},   {0, 255, 0, 255},    {0, 0, 255, 255},
                          {255, 255, 0, 255}, {0, 255, 255, 255},  {255, 0, 255, 255},
                          {0, 0, 0, 255},     {255, 255, 255, 255}};
  Picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.set(x, y, colours[(x + 3 * y) % 8]);
  return p;
}

struct PictureCase {
  std::string name;
  Picture picture;
};

// The random seed is w * 31 + h (37 x 23 gives 1170), so different sizes get different noise.
// Black and white are flat fills, and the others come from the generators above.
std::vector<PictureCase> pictures(int w, int h) {
  return {{"random", randomPicture(w, h, unsigned(w * 31 + h))},
          {"black", Picture(w, h, {0, 0, 0, 255})},
          {"white", Picture(w, h, {255, 255, 255, 255})},
          {"primaries", primaries(w, h)},
          {"gradient", gradient(w, h)}};
}

// The largest difference of any channel, and where.
std::string worstDifference(const Picture& a, const Picture& b, int& worst) {
  // Walks a's size only, so b must be at least as large; the caller asserts equal sizes first.
  // Only a strictly larger difference replaces the report, so the first pixel to reach the maximum
  // is the one named. Identical pictures leave worst at 0 and return an empty string.
  worst = 0;
  std::string where;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const Rgba p = a.at(x, y), q = b.at(x, y);
      const int d = std::max(
          {std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
      if (d > worst) {
        worst = d;
        std::ostringstream text;
        text << "at (" << x << "," << y << ") one pass " << p << ", one by one " << q;
        where = text.str();
      }
    }
  }
  return where;
}

// All eight rotation and flip modes.
const VizelRotationMode kRotations[] = {kVizelNoRotation,
                                        kVizelRotateLeft,
                                        kVizelRotateRight,
                                        kVizelFlipVertical,
                                        kVizelFlipHorizonal,
                                        kVizelRotateRightFlipVertical,
                                        kVizelRotateRightFlipHorizontal,
                                        kVizelRotate180};

// Builds a fresh Chain for each picture, so nothing from one picture's draws carries into the
// next. It then compares the group's one-pass output with the filter-by-filter output of the same
// filters.
void expectSameAsOneByOne(int w, int h, double zoom, VizelRotationMode rotation, const Look& look,
                          bool nearest = false) {
  for (const PictureCase& pc : pictures(w, h)) {
    Chain chain(look, zoom, nearest);
    const Picture fused = runThrough(chain.group, pc.picture, rotation);
    const Picture reference = chain.oneByOne(pc.picture, rotation);
    const std::string what = pc.name + " " + std::to_string(w) + "x" + std::to_string(h) +
                             " zoom " + std::to_string(zoom) + " rotation " +
                             std::to_string(int(rotation)) + " look " + look.name +
                             (nearest ? " nearest" : " linear");
    // These ASSERTs stop the call before worstDifference could read past the end of a smaller
    // picture.
    ASSERT_EQ(fused.width, reference.width) << what;
    ASSERT_EQ(fused.height, reference.height) << what;
    int worst = 0;
    const std::string where = worstDifference(fused, reference, worst);
    // Allows at most 1 in any 8-bit channel.
    EXPECT_LE(worst, 1) << what << ": " << where;
  }
}

}  // namespace

// Four sizes, five zooms, eight rotations, two looks and two samplings give 640 calls, each over
// five pictures.
TEST(VizelOnePassChain, MatchesTheFilterByFilterDrawOnSmallAndOddPictures) {
  struct Size {
    int w, h;
  };
  // One pixel, odd sizes, widths that are no multiple of any vector width.
  const Size sizes[] = {{1, 1}, {3, 5}, {37, 23}, {18, 33}};
  // Below 1 the zoom shrinks the frame and leaves a border of the clear colour.
  const double zooms[] = {0.5, 1.0, 1.5, 2.37, 8.0};
  for (const Size& size : sizes)
    for (double zoom : zooms)
      for (VizelRotationMode rotation : kRotations)
        for (const Look& look : kLooks)
          for (bool nearest : {false, true})
            expectSameAsOneByOne(size.w, size.h, zoom, rotation, look, nearest);
}

// Twelve combinations on a 321 x 259 frame, using the first look and linear sampling only.
TEST(VizelOnePassChain, MatchesTheFilterByFilterDrawOnAFrameSplitIntoBands) {
  // Big enough to be split over threads, so band edges are covered too.
  for (double zoom : {0.7, 1.0, 1.5, 3.0})
    for (VizelRotationMode rotation : {kVizelNoRotation, kVizelRotateRight, kVizelRotate180})
      expectSameAsOneByOne(321, 259, zoom, rotation, kLooks[0]);
}
