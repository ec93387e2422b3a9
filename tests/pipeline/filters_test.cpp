// The five low-light filters: their formulas on chosen pixels, the neutral chain, the eight
// input rotations and the zoom geometry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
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

// Colour channels may differ by `tolerance`; alpha must match exactly.
void expectNear(Rgba actual, Rgba expected, int tolerance, const std::string& what) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << what << " red, got " << actual;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << what << " green, got " << actual;
  EXPECT_NEAR(actual.b, expected.b, tolerance) << what << " blue, got " << actual;
  EXPECT_EQ(actual.a, expected.a) << what << " alpha, got " << actual;
}

// `make` is a factory, so each run gets a fresh filter with no state left from an earlier case.
struct FilterCase {
  std::string name;
  std::function<VizelFilterPtr()> make;
  Rgba input;
  Rgba expected;
};

// Monochrome filter set to pure green at the given intensity.
std::shared_ptr<VizelMonochromeFilter> greenTint(double intensity) {
  auto f = std::make_shared<VizelMonochromeFilter>();
  f->setIntensity(intensity);
  f->setColor({0, 1, 0, 1});
  return f;
}

// Wraps a setter into a factory: each call constructs a new F and applies `set` to it. The setter
// is captured by value, so the factory outlives the caller's lambda.
template <typename F, typename Setter>
std::function<VizelFilterPtr()> with(Setter set) {
  return [set] {
    auto f = std::make_shared<F>();
    set(*f);
    return f;
  };
}

}  // namespace

// Worked example for saturation 0: luminance 200 * 0.2125 + 100 * 0.7154 + 50 * 0.0721 = 117.6,
// which rounds to 118. At 0.5, red is 117.6 + (200 - 117.6) / 2 = 158.8, which rounds to 159. At
// 2, red is 282, which clamps to 255, and blue is -17.6, which clamps to 0. For the green look at
// luminance 0.25, the overlay gives 2 * 0.251 * 1 = 0.502, which is 128 for green and 0 for red
// and blue.
TEST(VizelFilters, FormulasOnChosenPixels) {
  // Expected values from the formulas worked by hand; alpha must pass untouched.
  const std::vector<FilterCase> cases = {
      {"saturation 1 keeps the pixel",
       with<VizelSaturationFilter>([](auto& f) { f.setSaturation(1); }),
       {200, 100, 50, 77},
       {200, 100, 50, 77}},
      {"saturation 0 gives the luminance",
       with<VizelSaturationFilter>([](auto& f) { f.setSaturation(0); }),
       {200, 100, 50, 77},
       {118, 118, 118, 77}},
      {"saturation 0.5 is half way",
       with<VizelSaturationFilter>([](auto& f) { f.setSaturation(0.5); }),
       {200, 100, 50, 77},
       {159, 109, 84, 77}},
      {"saturation 2 saturates at both ends",
       with<VizelSaturationFilter>([](auto& f) { f.setSaturation(2); }),
       {200, 100, 50, 77},
       {255, 82, 0, 77}},
      {"green look, luminance 0.25",
       [] { return greenTint(1); },
       {64, 64, 64, 255},
       {0, 128, 0, 255}},
      {"green look, luminance 0.75",
       [] { return greenTint(1); },
       {191, 191, 191, 255},
       {127, 255, 127, 255}},
      {"green look at half intensity",
       [] { return greenTint(0.5); },
       {64, 64, 64, 200},
       {32, 96, 32, 200}},
      {"tint intensity 0 keeps the pixel",
       [] { return greenTint(0); },
       {10, 200, 90, 9},
       {10, 200, 90, 9}},
      {"default sepia tint",
       [] { return std::make_shared<VizelMonochromeFilter>(); },
       {128, 128, 128, 255},
       {153, 115, 77, 255}},
      {"gamma 2 darkens",
       with<VizelGammaFilter>([](auto& f) { f.setGamma(2); }),
       {128, 0, 255, 40},
       {64, 0, 255, 40}},
      {"gamma 0.5 brightens",
       with<VizelGammaFilter>([](auto& f) { f.setGamma(0.5); }),
       {128, 0, 255, 40},
       {181, 0, 255, 40}},
      {"exposure +1 doubles and clamps",
       with<VizelExposureFilter>([](auto& f) { f.setExposure(1); }),
       {100, 200, 0, 128},
       {200, 255, 0, 128}},
      {"exposure -1 halves",
       with<VizelExposureFilter>([](auto& f) { f.setExposure(-1); }),
       {100, 200, 255, 128},
       {50, 100, 128, 128}},
      {"exposure 0 keeps the pixel",
       with<VizelExposureFilter>([](auto& f) { f.setExposure(0); }),
       {100, 200, 255, 128},
       {100, 200, 255, 128}},
  };
  // Only the last pixel (2, 1) is compared. The tolerance of 1 absorbs the difference between the
  // pipeline's arithmetic and the hand rounding.
  for (const auto& c : cases) {
    Picture in(3, 2, c.input);
    Picture out = runThrough(c.make(), in);
    ASSERT_EQ(out.width, 3) << c.name;
    ASSERT_EQ(out.height, 2) << c.name;
    expectNear(out.at(2, 1), c.expected, 1, c.name);
  }
}

namespace {

// The formulas in double precision; `rgba` in [0, 1].
using Formula = std::function<void(const double in[4], double out[4])>;

// Rounds like the pipeline (saturate, nearest); also says whether the value lies so close to a
// rounding boundary that float and double arithmetic may round it differently.
int expectedByte(double v, bool& nearTie) {
  // Example: 0.5 becomes 127.5, which is flagged as near a tie and rounds up to 128. A value of
  // 1.3 clamps to 255.
  v = std::clamp(v, 0.0, 1.0) * 255.0;
  nearTie = std::abs(v - std::floor(v) - 0.5) < 1e-3;
  return static_cast<int>(std::floor(v + 0.5));
}

// Luminance weights as used by the saturation and tint formulas.
double luminance(const double c[4]) {
  return c[0] * 0.2125 + c[1] * 0.7154 + c[2] * 0.0721;
}

}  // namespace

TEST(VizelFilters, EveryPixelOfARandomFrameFollowsTheFormulas) {
  // Random content catches what uniform pictures cannot: pixels or channels swapped, the tail of
  // a row handled differently from its body, alpha not passed through.
  Picture in(67, 5);
  // A fixed seed keeps the frame the same on every run. The width of 67 leaves a row tail after
  // any power-of-two vector width.
  std::mt19937 random(5);
  for (auto& byte : in.rgba) byte = static_cast<std::uint8_t>(random());
  struct Case {
    std::string name;
    std::function<VizelFilterPtr()> make;
    Formula formula;
  };
  // Overlay blend: below mid-grey it multiplies, above it screens. Each branch gives 0.5 * 2 * f =
  // f at l = 0.5, so the two meet there.
  auto overlay = [](double l, double f) { return l < 0.5 ? 2 * l * f : 1 - 2 * (1 - l) * (1 - f); };
  std::vector<Case> cases;
  // Saturation 1.7 pushes channels outside [0, 1], so this case also checks the clamping.
  for (double s : {0.0, 0.5, 1.7}) {
    cases.push_back({"saturation " + std::to_string(s),
                     with<VizelSaturationFilter>([s](auto& f) { f.setSaturation(s); }),
                     [s](const double c[4], double o[4]) {
                       const double l = luminance(c);
                       for (int i = 0; i < 3; ++i) o[i] = l + (c[i] - l) * s;
                     }});
  }
  for (double k : {1.0, 0.4}) {
    cases.push_back({"green tint " + std::to_string(k), [k] { return greenTint(k); },
                     [k, overlay](const double c[4], double o[4]) {
                       const double l = luminance(c), f[3] = {0, 1, 0};
                       for (int i = 0; i < 3; ++i) o[i] = c[i] + (overlay(l, f[i]) - c[i]) * k;
                     }});
  }
  for (double g : {0.7, 2.2}) {
    cases.push_back({"gamma " + std::to_string(g),
                     with<VizelGammaFilter>([g](auto& f) { f.setGamma(g); }),
                     [g](const double c[4], double o[4]) {
                       for (int i = 0; i < 3; ++i) o[i] = std::pow(c[i], g);
                     }});
  }
  for (double e : {1.0, -0.5}) {
    cases.push_back({"exposure " + std::to_string(e),
                     with<VizelExposureFilter>([e](auto& f) { f.setExposure(e); }),
                     [e](const double c[4], double o[4]) {
                       for (int i = 0; i < 3; ++i) o[i] = c[i] * std::pow(2.0, e);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture out = runThrough(c.make(), in);
    ASSERT_EQ(out.rgba.size(), in.rgba.size());
    int mismatches = 0;
    // Steps one RGBA pixel at a time; the input bytes are scaled to [0, 1] for the
    // double-precision formula.
    for (std::size_t p = 0; p < in.rgba.size(); p += 4) {
      double rgba[4], expected[4];
      for (int i = 0; i < 4; ++i) rgba[i] = in.rgba[p + i] / 255.0;
      c.formula(rgba, expected);
      for (int i = 0; i < 3; ++i) {
        bool nearTie = false;
        const int want = expectedByte(expected[i], nearTie);
        const int got = out.rgba[p + i];
        // An off-by-one is forgiven only next to a rounding tie. Every mismatch is counted, but
        // only the first five are reported, so one wrong filter does not flood the log.
        if (got != want && !(nearTie && std::abs(got - want) == 1) && ++mismatches <= 5) {
          ADD_FAILURE() << "pixel " << p / 4 << " channel " << i << ": got " << got << ", want "
                        << want;
        }
      }
      // Alpha is compared byte for byte, because every formula leaves it alone.
      if (out.rgba[p + 3] != in.rgba[p + 3] && ++mismatches <= 5) {
        ADD_FAILURE() << "pixel " << p / 4 << " alpha changed";
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Checks each filter's default value. It then shows that a parameter set between two pushes
// affects only the later frame.
TEST(VizelFilters, DefaultsAndParameterChangesTakeEffectNextFrame) {
  VizelSaturationFilter saturation;
  VizelMonochromeFilter monochrome;
  VizelGammaFilter gamma;
  VizelTransformFilter transform;
  VizelExposureFilter exposure;
  EXPECT_EQ(saturation.saturation(), 1.0);
  EXPECT_EQ(monochrome.intensity(), 1.0);
  EXPECT_EQ(monochrome.color(), (VizelVector4{0.6f, 0.45f, 0.3f, 1.0f}));
  EXPECT_EQ(gamma.gamma(), 1.0);
  EXPECT_TRUE(transform.affineTransform().isIdentity());
  EXPECT_FALSE(transform.ignoreAspectRatio());
  EXPECT_FALSE(transform.anchorTopLeft());
  EXPECT_EQ(exposure.exposure(), 0.0);

  auto filter = std::make_shared<VizelExposureFilter>();
  auto source = std::make_shared<FrameSource>();
  auto sink = std::make_shared<RecordingInput>();
  source->addTarget(filter);
  filter->addTarget(sink);
  // Pushed before the exposure changes, so the first recorded frame keeps 60.
  source->pushFrame(Picture(1, 1, {60, 60, 60, 255}));
  filter->setExposure(1);
  EXPECT_EQ(filter->exposure(), 1.0);
  // Exposure +1 doubles each colour, 60 becoming 120; alpha stays 255.
  source->pushFrame(Picture(1, 1, {60, 60, 60, 255}));
  ASSERT_EQ(sink->frames.size(), 2u);
  EXPECT_EQ(sink->frames[0].at(0, 0), (Rgba{60, 60, 60, 255}));
  EXPECT_EQ(sink->frames[1].at(0, 0), (Rgba{120, 120, 120, 255}));
}

// The chain as the camera controller builds it.
struct Chain {
  std::shared_ptr<VizelSaturationFilter> saturation = std::make_shared<VizelSaturationFilter>();
  std::shared_ptr<VizelMonochromeFilter> monochrome = std::make_shared<VizelMonochromeFilter>();
  std::shared_ptr<VizelGammaFilter> gamma = std::make_shared<VizelGammaFilter>();
  std::shared_ptr<VizelTransformFilter> transform = std::make_shared<VizelTransformFilter>();
  std::shared_ptr<VizelExposureFilter> exposure = std::make_shared<VizelExposureFilter>();
  std::shared_ptr<VizelFilterGroup> group = std::make_shared<VizelFilterGroup>();
  // Every setting is neutral: saturation 1, tint intensity 0, gamma 1, scale 1 and exposure 0. The
  // links are made out of flow order, yet they still form saturation, monochrome, gamma,
  // transform, exposure.
  Chain() {
    gamma->setGamma(1.0);
    transform->setAffineTransform(platform::AffineTransform::makeScale(1, 1));
    exposure->setExposure(0.0);
    monochrome->setIntensity(0.0);
    monochrome->setColor({0, 1, 0, 1});
    saturation->setSaturation(1.0);
    monochrome->addTarget(gamma);
    transform->addTarget(exposure);
    gamma->addTarget(transform);
    saturation->addTarget(monochrome);
    group->setInitialFilters({saturation});
    group->setTerminalFilter(exposure);
  }
};

// The comparison is exact, not within a tolerance: the neutral chain must not shift any byte of a
// random 37 by 23 frame.
TEST(VizelFilters, NeutralChainPassesAFrameUnchanged) {
  Chain chain;
  Picture in(37, 23);
  std::mt19937 random(7);
  for (auto& byte : in.rgba) byte = static_cast<std::uint8_t>(random());
  Picture out = runThrough(chain.group, in);
  ASSERT_EQ(out.width, in.width);
  ASSERT_EQ(out.height, in.height);
  EXPECT_EQ(out.rgba, in.rgba);
}

// Only the tint's intensity is raised, so the expected bytes are those of the single green-look
// filter cases.
TEST(VizelFilters, GreenLookThroughTheWholeChain) {
  Chain chain;
  chain.monochrome->setIntensity(1.0);
  Picture in(2, 1);
  in.set(0, 0, {64, 64, 64, 255});
  in.set(1, 0, {191, 191, 191, 255});
  Picture out = runThrough(chain.group, in);
  expectNear(out.at(0, 0), {0, 128, 0, 255}, 1, "luminance 0.25");
  expectNear(out.at(1, 0), {127, 255, 127, 255}, 1, "luminance 0.75");
}

TEST(VizelFilters, EightInputRotations) {
  // A 3x2 picture, rows top first:  A B C / D E F.
  const std::map<char, Rgba> colours = {{'A', {10, 0, 0, 255}}, {'B', {20, 0, 0, 255}},
                                        {'C', {30, 0, 0, 255}}, {'D', {40, 0, 0, 255}},
                                        {'E', {50, 0, 0, 255}}, {'F', {60, 0, 0, 255}}};
  auto picture = [&](int w, int h, const std::string& letters) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.set(x, y, colours.at(letters[std::size_t(y * w + x)]));
    return p;
  };
  // Each letter is a different red value, so the letters in the output show where every input
  // pixel went.
  const Picture in = picture(3, 2, "ABCDEF");
  struct Case {
    VizelRotationMode mode;
    int width, height;
    std::string expected;
  };
  // The rotations by a quarter turn swap the sides, to 2 by 3. For example, rotating left puts the
  // right column C, F on top.
  const std::vector<Case> cases = {
      {kVizelNoRotation, 3, 2, "ABCDEF"},
      {kVizelRotateLeft, 2, 3, "CFBEAD"},
      {kVizelRotateRight, 2, 3, "DAEBFC"},
      {kVizelFlipVertical, 3, 2, "DEFABC"},
      {kVizelFlipHorizonal, 3, 2, "CBAFED"},
      {kVizelRotateRightFlipVertical, 2, 3, "ADBECF"},
      {kVizelRotateRightFlipHorizontal, 2, 3, "FCEBDA"},
      {kVizelRotate180, 3, 2, "FEDCBA"},
      {static_cast<VizelRotationMode>(42), 3, 2, "ABCDEF"},  // unknown: as mode 0
  };
  for (const auto& c : cases) {
    auto filter = std::make_shared<VizelFilter>();
    // The rotation is applied to the filter's input, and the filter itself is the plain
    // pass-through base.
    Picture out = runThrough(filter, in, c.mode);
    ASSERT_EQ(out.width, c.width) << "mode " << int(c.mode);
    ASSERT_EQ(out.height, c.height) << "mode " << int(c.mode);
    EXPECT_EQ(out.rgba, picture(c.width, c.height, c.expected).rgba) << "mode " << int(c.mode);
  }
}

// A 9 by 7 frame has its centre exactly on pixel (4, 3). Red reaches 20 + 25 * 8 = 220 and green
// 20 + 25 * 6 = 170.
TEST(VizelFilters, ZoomAboutTheCentreOfAnOddSizedFrame) {
  // Red rises 25 per column and green 25 per row, so a linear sample is easy to predict.
  const int w = 9, h = 7;
  Picture in(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      in.set(x, y, {std::uint8_t(20 + 25 * x), std::uint8_t(20 + 25 * y), 0, 255});
  auto transform = std::make_shared<VizelTransformFilter>();
  transform->setAffineTransform(platform::AffineTransform::makeScale(2.5, 2.5));
  EXPECT_EQ(transform->affineTransform(), platform::AffineTransform::makeScale(2.5, 2.5));
  auto source = std::make_shared<FrameSource>();
  auto sink = std::make_shared<RecordingInput>();
  source->addTarget(transform);
  transform->addTarget(sink);
  source->pushFrame(in);
  // The projection was set up for this frame: x kept, y scaled by w / h, no translation.
  const auto ortho = transform->currentOrthographicMatrix();
  EXPECT_FLOAT_EQ(ortho[0], 1.0f);
  EXPECT_FLOAT_EQ(ortho[5], float(w) / float(h));
  EXPECT_FLOAT_EQ(ortho[10], 1.0f);
  EXPECT_FLOAT_EQ(ortho[3], 0.0f);
  EXPECT_FLOAT_EQ(ortho[7], 0.0f);
  EXPECT_FLOAT_EQ(ortho[15], 1.0f);
  source->removeAllTargets();

  ASSERT_EQ(sink->frames.size(), 1u);
  const Picture& out = sink->frames[0];
  ASSERT_EQ(out.width, w);
  ASSERT_EQ(out.height, h);
  // Output pixel i shows input position 4 + (i - 4) / 2.5 (columns), 3 + (j - 3) / 2.5 (rows).
  EXPECT_EQ(out.at(4, 3), in.at(4, 3));  // the centre stays put
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Example: x = 0 samples column 4 - 4 / 2.5 = 2.4, giving red 20 + 25 * 2.4 = 80.
      const double u = 4 + (x - 4) / 2.5, v = 3 + (y - 3) / 2.5;
      EXPECT_NEAR(out.at(x, y).r, 20 + 25 * u, 1) << x << "," << y;
      EXPECT_NEAR(out.at(x, y).g, 20 + 25 * v, 1) << x << "," << y;
    }
  }
}

// An 8 by 4 frame, so its centre lies between pixels, at 3.5 and 1.5.
TEST(VizelFilters, TransformIgnoringAspectRatioStretchesEachAxisAlike) {
  const int w = 8, h = 4;
  Picture in(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) in.set(x, y, {std::uint8_t(x * 30), std::uint8_t(y * 60), 0, 255});
  auto transform = std::make_shared<VizelTransformFilter>();
  transform->setIgnoreAspectRatio(true);
  // Scale 2 in x only doubles the picture horizontally whatever the frame's proportions.
  transform->setAffineTransform(platform::AffineTransform::makeScale(2, 1));
  Picture out = runThrough(transform, in);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(out.at(0, y).g, in.at(0, y).g);  // rows untouched
    // Example: column 0 samples 3.5 - 3.5 / 2 = 1.75, giving red 30 * 1.75 = 52.5. Green depends
    // only on the row, so column 0 checks that rows are left in place.
    for (int x = 0; x < w; ++x) EXPECT_NEAR(out.at(x, y).r, 30 * (3.5 + (x - 3.5) / 2), 1);
  }
}
