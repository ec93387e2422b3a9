#include "pipeline/render/cpu_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "pipeline/render/fused_kernels.h"
#include "pipeline/render/pixel_rows.h"
#include "platform/base/dispatch.h"

namespace umbrix::render {
namespace {

// ---------------------------------------------------------------------------------------------
// Storage

class CpuTexture final : public Texture {
 public:
  CpuTexture(int width, int height, std::unique_ptr<std::uint8_t[]> data)
      : width_(width), height_(height), data_(std::move(data)) {}
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::size_t bytesPerRow() const override { return static_cast<std::size_t>(width_) * 4; }
  const std::uint8_t* bytes() const override { return data_.get(); }
  std::uint8_t* mutableBytes() override { return data_.get(); }

  void upload(const std::uint8_t* pixels, std::size_t sourceBytesPerRow,
              PixelLayout layout) override {
    if (!pixels) return;
    copyRowsAsRGBA(pixels, sourceBytesPerRow, layout, width_, height_, data_.get(), bytesPerRow());
  }

  void readRGBA(std::uint8_t* destination, std::size_t destinationBytesPerRow) const override {
    for (int y = 0; y < height_; ++y) {
      std::memcpy(destination + static_cast<std::size_t>(y) * destinationBytesPerRow,
                  data_.get() + static_cast<std::size_t>(y) * bytesPerRow(), bytesPerRow());
    }
  }

 private:
  int width_;
  int height_;
  std::unique_ptr<std::uint8_t[]> data_;
};

// ---------------------------------------------------------------------------------------------
// Programs

enum UniformId {
  kSaturation,
  kIntensity,
  kFilterColor,
  kGamma,
  kExposure,
  kTransformMatrix,
  kOrthographicMatrix,
  kInputImageTexture,
  kUniformCount
};

constexpr const char* kUniformNames[kUniformCount] = {
    "saturation", "intensity",       "filterColor",        "gamma",
    "exposure",   "transformMatrix", "orthographicMatrix", "inputImageTexture"};

class CpuProgram final : public Program {
 public:
  explicit CpuProgram(const ProgramRecipe& recipe) : recipe_(recipe) {
    has_[kInputImageTexture] = true;
    switch (recipe.fragment) {
      case FragmentKernel::Passthrough:
        break;
      case FragmentKernel::Saturation:
        has_[kSaturation] = true;
        break;
      case FragmentKernel::Monochrome:
        has_[kIntensity] = has_[kFilterColor] = true;
        break;
      case FragmentKernel::Gamma:
        has_[kGamma] = true;
        break;
      case FragmentKernel::Exposure:
        has_[kExposure] = true;
        break;
    }
    if (recipe.vertex == VertexStage::Transform) {
      has_[kTransformMatrix] = has_[kOrthographicMatrix] = true;
    }
    // Like a graphics library, uniforms start at zero until set.
    std::memset(values_, 0, sizeof values_);
  }

  int uniformIndex(std::string_view name) const override {
    for (int i = 0; i < kUniformCount; ++i) {
      if (has_[i] && name == kUniformNames[i]) return i;
    }
    return -1;
  }
  void setFloat(int index, float value) override { set(index, &value, 1); }
  void setVec3(int index, const float value[3]) override { set(index, value, 3); }
  void setVec4(int index, const float value[4]) override { set(index, value, 4); }
  void setMat4(int index, const float value[16]) override { set(index, value, 16); }

  const ProgramRecipe& recipe() const { return recipe_; }
  const float* value(int index) const { return values_[index]; }

  // Lookup tables memoised per parameter value (8-bit inputs only have 256 values).
  const std::uint8_t* gammaTable() {
    const float gamma = values_[kGamma][0];
    if (!gammaValid_ || !(gammaFor_ == gamma)) {
      for (int i = 0; i < 256; ++i) gammaLut_[i] = toByte(std::pow(i / 255.0f, gamma));
      gammaFor_ = gamma;
      gammaValid_ = true;
    }
    return gammaLut_;
  }
  const std::uint8_t* exposureTable() {
    const float exposure = values_[kExposure][0];
    if (!exposureValid_ || !(exposureFor_ == exposure)) {
      const float factor = std::pow(2.0f, exposure);
      for (int i = 0; i < 256; ++i) exposureLut_[i] = toByte((i / 255.0f) * factor);
      exposureFor_ = exposure;
      exposureValid_ = true;
    }
    return exposureLut_;
  }

  static std::uint8_t toByte(float v) {
    // Saturate to [0, 1] (NaN counts as 0), then round to nearest.
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
  }

 private:
  void set(int index, const float* value, int count) {
    if (index < 0 || index >= kUniformCount || !has_[index]) return;
    std::memcpy(values_[index], value, sizeof(float) * static_cast<std::size_t>(count));
  }

  ProgramRecipe recipe_;
  bool has_[kUniformCount] = {};
  float values_[kUniformCount][16];
  std::uint8_t gammaLut_[256];
  float gammaFor_ = 0;
  bool gammaValid_ = false;
  std::uint8_t exposureLut_[256];
  float exposureFor_ = 0;
  bool exposureValid_ = false;
};

// ---------------------------------------------------------------------------------------------
// Per-pixel kernels. Each has:
//   bytes(in, out)            one exact texel (8-bit input), may use lookup tables
//   floats(r, g, b, a, out)   a filtered sample in [0, 1]
//   span(in, step, out, n)    n exact texels walking `step` bytes

inline std::uint8_t toByte(float v) {
  return CpuProgram::toByte(v);
}

// k / 255 for every byte value k, the same float that the per-pixel formulas use.
struct UnitTable {
  float v[256];
  constexpr UnitTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(i) / 255.0f;
  }
};
constexpr UnitTable kUnit{};
inline const float* unit() {
  return kUnit.v;
}

// A filtered sample is a sum of four texels weighted with 8-bit weights (0 .. 255 * 65536). Its
// byte is toByte(sum / (255 * 65536)) in float arithmetic, which is monotonic in the sum; the
// first sum of each byte value lets integer code give exactly those bytes.
constexpr float kSumNorm = 1.0f / (255.0f * 65536.0f);
constexpr std::uint32_t kMaxSum = 255u * 65536u;

struct SumRounding {
  std::uint32_t first[257];
  // How far (in sums) the first sums lie from the ties v * 65536 - 32768 of plain rounding,
  // widened to take in 0.
  int tieLow = 0, tieHigh = 0;
  SumRounding() {
    for (int value = 0; value < 256; ++value) {
      std::uint32_t lo = 0, hi = kMaxSum + 1;  // the answer lies in [lo, hi]
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (toByte(static_cast<float>(mid) * kSumNorm) >= value) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      first[value] = lo;
      if (value > 0) {
        const std::int64_t offset = std::int64_t(lo) - (std::int64_t(value) * 65536 - 32768);
        tieLow = static_cast<int>(std::min<std::int64_t>(tieLow, offset));
        tieHigh = static_cast<int>(std::max<std::int64_t>(tieHigh, offset));
      }
    }
    first[256] = 0xFFFFFFFFu;
  }
  std::uint8_t operator()(std::uint32_t sum) const {
    // The nearest byte, moved by one where the float path rounds the other way.
    unsigned value = (sum + 32768u) >> 16;
    value += sum >= first[value + 1] ? 1u : 0u;
    value -= sum < first[value] ? 1u : 0u;
    return static_cast<std::uint8_t>(value);
  }
};

const SumRounding& sumRounding() {
  static const SumRounding table;
  return table;
}

constexpr float kWr = 0.2125f, kWg = 0.7154f, kWb = 0.0721f;

// ---------------------------------------------------------------------------------------------
// Vector loops: the arithmetic of the kernels over whole runs of pixels, written so that the
// compiler puts it on vector lanes. On x86-64 each loop is also built for AVX2 and the back end
// picks by the processor once (no load-time resolvers, which sanitisers cannot run). Both builds
// do the same float operations in the same order, without contracting them into fused
// multiply-adds, so they give the same bytes as the per-pixel code (the AVX2 build divides by 255
// with an exact fused multiply-add sequence, see unitOf).

// k / 255 for a byte k held in a float. With fused multiply-add, the product with the reciprocal
// corrected by its remainder is the correctly rounded quotient (checked for every byte when the
// loops are picked) and much cheaper than a division.
template <bool kFma>
[[gnu::always_inline]] inline float unitOf(float k) {
  if constexpr (kFma) {
    constexpr float reciprocal = 1.0f / 255.0f;
    const float q = k * reciprocal;
    return __builtin_fmaf(__builtin_fmaf(-q, 255.0f, k), reciprocal, q);
  } else {
    return k / 255.0f;
  }
}

template <bool kFma>
[[gnu::always_inline]] inline void saturationLoop(const std::uint8_t* __restrict in,
                                                  std::uint8_t* __restrict out, int n, float s) {
  for (int i = 0; i < n; ++i) {
    const float r = unitOf<kFma>(static_cast<float>(in[4 * i]));
    const float g = unitOf<kFma>(static_cast<float>(in[4 * i + 1]));
    const float b = unitOf<kFma>(static_cast<float>(in[4 * i + 2]));
    const float l = r * kWr + g * kWg + b * kWb;
    out[4 * i] = toByte(l + (r - l) * s);
    out[4 * i + 1] = toByte(l + (g - l) * s);
    out[4 * i + 2] = toByte(l + (b - l) * s);
    out[4 * i + 3] = in[4 * i + 3];
  }
}

// The overlay of the grey value with one tint component. Both sides are computed, then one is
// chosen: the same values, and a select the compiler can vectorise.
inline float overlay(float l, float fc) {
  const float dark = 2.0f * l * fc;
  const float light = 1.0f - 2.0f * (1.0f - l) * (1.0f - fc);
  return l < 0.5f ? dark : light;
}

template <bool kFma>
[[gnu::always_inline]] inline void monochromeLoop(const std::uint8_t* __restrict in,
                                                  std::uint8_t* __restrict out, int n,
                                                  float intensity, const float* tint) {
  const float k = intensity, f0 = tint[0], f1 = tint[1], f2 = tint[2];
  for (int i = 0; i < n; ++i) {
    const float r = unitOf<kFma>(static_cast<float>(in[4 * i]));
    const float g = unitOf<kFma>(static_cast<float>(in[4 * i + 1]));
    const float b = unitOf<kFma>(static_cast<float>(in[4 * i + 2]));
    const float l = r * kWr + g * kWg + b * kWb;
    out[4 * i] = toByte(r + (overlay(l, f0) - r) * k);
    out[4 * i + 1] = toByte(g + (overlay(l, f1) - g) * k);
    out[4 * i + 2] = toByte(b + (overlay(l, f2) - b) * k);
    out[4 * i + 3] = in[4 * i + 3];
  }
}

// Two input rows blended with one vertical weight, byte by byte (four sums per texel).
[[gnu::always_inline]] inline void blendLoop(const std::uint8_t* __restrict p0,
                                             const std::uint8_t* __restrict p1, std::uint32_t above,
                                             std::uint32_t below, std::uint32_t* __restrict out,
                                             int count) {
  for (int j = 0; j < count; ++j) out[j] = p0[j] * above + p1[j] * below;
}

struct VectorLoops {
  void (*saturation)(const std::uint8_t*, std::uint8_t*, int, float);
  void (*monochrome)(const std::uint8_t*, std::uint8_t*, int, float, const float*);
  void (*blend)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint32_t,
                std::uint32_t*, int);
};

[[gnu::noinline]] void saturationBaseline(const std::uint8_t* in, std::uint8_t* out, int n,
                                          float s) {
  saturationLoop<false>(in, out, n, s);
}
[[gnu::noinline]] void monochromeBaseline(const std::uint8_t* in, std::uint8_t* out, int n,
                                          float intensity, const float* tint) {
  monochromeLoop<false>(in, out, n, intensity, tint);
}
[[gnu::noinline]] void blendBaseline(const std::uint8_t* p0, const std::uint8_t* p1,
                                     std::uint32_t above, std::uint32_t below, std::uint32_t* out,
                                     int count) {
  blendLoop(p0, p1, above, below, out, count);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define UMBRIX_HAVE_AVX2_LOOPS 1
[[gnu::noinline, gnu::target("avx2,fma")]] void saturationAvx2(const std::uint8_t* in,
                                                               std::uint8_t* out, int n, float s) {
  saturationLoop<true>(in, out, n, s);
}
[[gnu::noinline, gnu::target("avx2,fma")]] void monochromeAvx2(const std::uint8_t* in,
                                                               std::uint8_t* out, int n,
                                                               float intensity, const float* tint) {
  monochromeLoop<true>(in, out, n, intensity, tint);
}
[[gnu::noinline, gnu::target("avx2")]] void blendAvx2(const std::uint8_t* p0,
                                                      const std::uint8_t* p1, std::uint32_t above,
                                                      std::uint32_t below, std::uint32_t* out,
                                                      int count) {
  blendLoop(p0, p1, above, below, out, count);
}
[[gnu::noinline, gnu::target("avx2,fma")]] bool fmaUnitsExact() {
  for (int k = 0; k < 256; ++k) {
    volatile float value = static_cast<float>(k);  // not folded at compile time
    if (unitOf<true>(value) != static_cast<float>(k) / 255.0f) return false;
  }
  return true;
}
#endif

const VectorLoops& vectorLoops() {
  static const VectorLoops loops = [] {
#ifdef UMBRIX_HAVE_AVX2_LOOPS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && fmaUnitsExact()) {
      return VectorLoops{saturationAvx2, monochromeAvx2, blendAvx2};
    }
#endif
    return VectorLoops{saturationBaseline, monochromeBaseline, blendBaseline};
  }();
  return loops;
}

template <typename K>
inline void spanGeneric(const K& k, const std::uint8_t* in, std::ptrdiff_t step, std::uint8_t* out,
                        int n) {
  for (int i = 0; i < n; ++i, in += step, out += 4) k.bytes(in, out);
}

struct PassthroughKernel {
  void bytes(const std::uint8_t* in, std::uint8_t* out) const { std::memcpy(out, in, 4); }
  void floats(float r, float g, float b, float a, std::uint8_t* out) const {
    out[0] = toByte(r);
    out[1] = toByte(g);
    out[2] = toByte(b);
    out[3] = toByte(a);
  }
  void span(const std::uint8_t* in, std::ptrdiff_t step, std::uint8_t* out, int n) const {
    if (step == 4) {
      std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
    } else {
      spanGeneric(*this, in, step, out, n);
    }
  }
};

struct TableKernel {  // gamma and exposure: the same function of each colour component
  const std::uint8_t* lut;
  bool identity;
  void bytes(const std::uint8_t* in, std::uint8_t* out) const {
    out[0] = lut[in[0]];
    out[1] = lut[in[1]];
    out[2] = lut[in[2]];
    out[3] = in[3];
  }
  void span(const std::uint8_t* in, std::ptrdiff_t step, std::uint8_t* out, int n) const {
    if (identity && step == 4) {
      std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
    } else {
      spanGeneric(*this, in, step, out, n);
    }
  }
};

struct GammaKernel : TableKernel {
  float gamma;
  void floats(float r, float g, float b, float a, std::uint8_t* out) const {
    out[0] = toByte(std::pow(r, gamma));
    out[1] = toByte(std::pow(g, gamma));
    out[2] = toByte(std::pow(b, gamma));
    out[3] = toByte(a);
  }
};

struct ExposureKernel : TableKernel {
  float factor;
  void floats(float r, float g, float b, float a, std::uint8_t* out) const {
    out[0] = toByte(r * factor);
    out[1] = toByte(g * factor);
    out[2] = toByte(b * factor);
    out[3] = toByte(a);
  }
};

struct SaturationKernel {
  float saturation;
  const VectorLoops* loops;
  void floats(float r, float g, float b, float a, std::uint8_t* out) const {
    const float l = r * kWr + g * kWg + b * kWb;
    out[0] = toByte(l + (r - l) * saturation);
    out[1] = toByte(l + (g - l) * saturation);
    out[2] = toByte(l + (b - l) * saturation);
    out[3] = toByte(a);
  }
  void bytes(const std::uint8_t* in, std::uint8_t* out) const {
    const float* u = unit();
    const float r = u[in[0]], g = u[in[1]], b = u[in[2]];
    const float l = r * kWr + g * kWg + b * kWb;
    out[0] = toByte(l + (r - l) * saturation);
    out[1] = toByte(l + (g - l) * saturation);
    out[2] = toByte(l + (b - l) * saturation);
    out[3] = in[3];
  }
  void span(const std::uint8_t* in, std::ptrdiff_t step, std::uint8_t* out, int n) const {
    // With saturation 1 the formula gives the input back exactly.
    if (saturation == 1.0f && step == 4) {
      std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
    } else if (step == 4) {
      loops->saturation(in, out, n, saturation);
    } else {
      spanGeneric(*this, in, step, out, n);
    }
  }
};

struct MonochromeKernel {
  float intensity;
  float f[3];
  const VectorLoops* loops;
  void floats(float r, float g, float b, float a, std::uint8_t* out) const {
    const float l = r * kWr + g * kWg + b * kWb;
    out[0] = toByte(r + (overlay(l, f[0]) - r) * intensity);
    out[1] = toByte(g + (overlay(l, f[1]) - g) * intensity);
    out[2] = toByte(b + (overlay(l, f[2]) - b) * intensity);
    out[3] = toByte(a);
  }
  void bytes(const std::uint8_t* in, std::uint8_t* out) const {
    const float* u = unit();
    const float r = u[in[0]], g = u[in[1]], b = u[in[2]];
    const float l = r * kWr + g * kWg + b * kWb;
    out[0] = toByte(r + (overlay(l, f[0]) - r) * intensity);
    out[1] = toByte(g + (overlay(l, f[1]) - g) * intensity);
    out[2] = toByte(b + (overlay(l, f[2]) - b) * intensity);
    out[3] = in[3];
  }
  void span(const std::uint8_t* in, std::ptrdiff_t step, std::uint8_t* out, int n) const {
    // With intensity 0 the formula gives the input back exactly.
    if (intensity == 0.0f && step == 4) {
      std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
    } else if (step == 4) {
      loops->monochrome(in, out, n, intensity, f);
    } else {
      spanGeneric(*this, in, step, out, n);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Threads: the rows of a draw are split over the shared concurrent queue's workers (one pool for
// the whole process); the calling thread takes rows too.

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) : threads_(threads) {}
  unsigned threadCount() const { return threads_; }
  void run(int jobs, void (*fn)(void*, int), void* context) {
    platform::ConcurrentQueue::shared().apply(jobs, threads_, fn, context);
  }

 private:
  unsigned threads_;
};

// ---------------------------------------------------------------------------------------------
// Rasterisation

// One triangle in window coordinates with its attributes as planes a(x, y) = a0 + ax x + ay y.
struct Triangle {
  double x[3], y[3];
  // s/w, t/w and 1/w planes.
  double s0, sx, sy, t0, tx, ty, q0, qx, qy;
  bool valid = false;
  bool linear = true;  // the sampler's choice for this triangle
};

struct Setup {
  std::uint8_t* target;
  std::size_t targetStride;
  int width, height;
  std::uint8_t clear[4];
  const std::uint8_t* input;
  std::size_t inputStride;
  int inputWidth, inputHeight;
  bool perspective;
  Triangle tri[2];
  int rowsPerJob;
  // Per job, room for one blended input row (4 sums per texel); nullptr when not needed.
  std::uint32_t* scratch;
  std::size_t scratchPerJob;
  const SumRounding* rounding;
  const VectorLoops* loops;
};

// The span of pixel centres (x + 0.5) in [left, right) of row `y` inside the triangle.
bool spanOf(const Triangle& t, double yc, int width, int& x0, int& x1) {
  double lo = 0, hi = 0;
  int hits = 0;
  for (int e = 0; e < 3; ++e) {
    // Order each edge's ends by y so that an edge shared by two triangles gives bit-identical x.
    double ax = t.x[e], ay = t.y[e], bx = t.x[(e + 1) % 3], by = t.y[(e + 1) % 3];
    if (ay > by || (ay == by && ax > bx)) {
      std::swap(ax, bx);
      std::swap(ay, by);
    }
    if (!(yc >= ay && yc < by)) continue;
    const double xi = ax + (bx - ax) * ((yc - ay) / (by - ay));
    if (hits == 0) {
      lo = hi = xi;
    } else {
      lo = std::min(lo, xi);
      hi = std::max(hi, xi);
    }
    ++hits;
  }
  if (hits < 2) return false;
  // Pixel i is inside when lo <= i + 0.5 < hi.
  x0 = static_cast<int>(std::max(0.0, std::ceil(lo - 0.5)));
  x1 = static_cast<int>(std::min(static_cast<double>(width), std::ceil(hi - 0.5)));
  return x1 > x0;
}

inline int clampIndex(std::int64_t i, int size) {
  return i < 0 ? 0 : (i >= size ? size - 1 : static_cast<int>(i));
}

constexpr double kFixedOne = 4294967296.0;  // 32.32 fixed point for texel positions

// The fixed-point texel walk of an affine triangle along row `y`, anchored at the row's first
// pixel whatever span is drawn: every pixel gets the same position in every draw of the same
// triangle, so a one-pass draw can compute a frame's columns once and still give the same bytes.
struct Walk {
  std::int64_t fu, fv, fdu, fdv;
};
inline Walk walkAt(const Triangle& t, double W, double H, int y, int x0) {
  const double yc = y + 0.5;
  const double u = (t.s0 + t.sx * 0.5 + t.sy * yc) * W - 0.5;
  const double v = (t.t0 + t.tx * 0.5 + t.ty * yc) * H - 0.5;
  Walk w;
  w.fdu = static_cast<std::int64_t>(std::llround(t.sx * W * kFixedOne));
  w.fdv = static_cast<std::int64_t>(std::llround(t.tx * H * kFixedOne));
  w.fu = static_cast<std::int64_t>(std::floor(u * kFixedOne)) + w.fdu * x0;
  w.fv = static_cast<std::int64_t>(std::floor(v * kFixedOne)) + w.fdv * x0;
  return w;
}

// The bytes of one filtered sample from its four weighted sums.
template <typename K>
inline void finishSample(const K& k, const Setup& s, const std::uint32_t sum[4],
                         std::uint8_t* out) {
  if constexpr (std::is_same_v<K, PassthroughKernel>) {
    for (int j = 0; j < 4; ++j) out[j] = (*s.rounding)(sum[j]);
  } else {
    k.floats(static_cast<float>(sum[0]) * kSumNorm, static_cast<float>(sum[1]) * kSumNorm,
             static_cast<float>(sum[2]) * kSumNorm, static_cast<float>(sum[3]) * kSumNorm, out);
  }
}

template <typename K>
void shadeSpan(const K& k, const Setup& s, const Triangle& t, int y, int x0, int x1,
               std::uint8_t* outRow, std::uint32_t* scratch) {
  const double yc = y + 0.5;
  const int n = x1 - x0;
  std::uint8_t* out = outRow + static_cast<std::size_t>(x0) * 4;
  const double W = s.inputWidth, H = s.inputHeight;

  if (!s.perspective) {
    const double xc = x0 + 0.5;
    const double u = (t.s0 + t.sx * xc + t.sy * yc) * W - 0.5;
    const double v = (t.t0 + t.tx * xc + t.ty * yc) * H - 0.5;
    const double du = t.sx * W, dv = t.tx * H;

    // Texel-exact walk: starts on a texel centre and steps whole texels (identity, rotations,
    // flips). Then nearest and linear agree and the kernel reads bytes directly.
    const double ru = std::round(u), rv = std::round(v), rdu = std::round(du), rdv = std::round(dv);
    constexpr double eps = 1.0 / 4096;
    if (std::abs(u - ru) < eps && std::abs(v - rv) < eps && std::abs(du - rdu) * n < eps &&
        std::abs(dv - rdv) * n < eps && std::abs(rdu) <= 1 && std::abs(rdv) <= 1) {
      const double eu = ru + rdu * (n - 1), ev = rv + rdv * (n - 1);
      if (ru >= 0 && ru < W && rv >= 0 && rv < H && eu >= 0 && eu < W && ev >= 0 && ev < H) {
        const std::uint8_t* in = s.input + static_cast<std::size_t>(rv) * s.inputStride +
                                 static_cast<std::size_t>(ru) * 4;
        const std::ptrdiff_t step =
            static_cast<std::ptrdiff_t>(rdv) * static_cast<std::ptrdiff_t>(s.inputStride) +
            static_cast<std::ptrdiff_t>(rdu) * 4;
        k.span(in, step, out, n);
        return;
      }
    }

    const Walk walk = walkAt(t, W, H, y, x0);
    std::int64_t fu = walk.fu, fv = walk.fv;
    const std::int64_t fdu = walk.fdu, fdv = walk.fdv;
    if (!t.linear) {
      const std::int64_t half = std::int64_t(1) << 31;
      for (int i = 0; i < n; ++i, fu += fdu, fv += fdv, out += 4) {
        const int iu = clampIndex((fu + half) >> 32, s.inputWidth);
        const int iv = clampIndex((fv + half) >> 32, s.inputHeight);
        k.bytes(s.input + static_cast<std::size_t>(iv) * s.inputStride +
                    static_cast<std::size_t>(iu) * 4,
                out);
      }
      return;
    }
    if (fdv == 0 && scratch) {
      // The whole span samples between the same two input rows with the same weight (a frame
      // scaled or moved without turning): blend those rows once, then only across. The sums are
      // the same integers as blending each texel square on its own.
      const std::int64_t iv = fv >> 32;
      const std::uint32_t wv = static_cast<std::uint32_t>((fv >> 24) & 0xFF);
      const std::uint8_t* r0 =
          s.input + static_cast<std::size_t>(clampIndex(iv, s.inputHeight)) * s.inputStride;
      const std::uint8_t* r1 =
          s.input + static_cast<std::size_t>(clampIndex(iv + 1, s.inputHeight)) * s.inputStride;
      if constexpr (std::is_same_v<K, PassthroughKernel>) {
        // A plain scale (the view fitting a frame, a photo made smaller): the one-pass chain's
        // vector blends, across each row and then down, give the same sums and the same bytes.
        thread_local std::vector<std::int32_t> left, right;
        thread_local std::vector<std::uint16_t> weights, top, bottom;
        // The columns a row reads; every row of a draw that does not turn reads the same ones.
        thread_local std::int64_t columnsFrom = 0, columnsStep = 0;
        thread_local int columnsCount = -1, columnsWidth = -1;
        const std::size_t columns = static_cast<std::size_t>(n);
        if (left.size() < columns) {
          left.resize(columns), right.resize(columns);
          weights.resize(columns * 4), top.resize(columns * 4), bottom.resize(columns * 4);
          columnsCount = -1;
        }
        if (fu != columnsFrom || fdu != columnsStep || n != columnsCount ||
            s.inputWidth != columnsWidth) {
          std::int64_t column = fu;
          for (int i = 0; i < n; ++i, column += fdu) {
            const std::int64_t iu = column >> 32;
            left[i] = clampIndex(iu, s.inputWidth);
            right[i] = clampIndex(iu + 1, s.inputWidth);
            const auto wu = static_cast<std::uint16_t>((column >> 24) & 0xFF);
            for (int j = 0; j < 4; ++j) weights[std::size_t(i) * 4 + j] = wu;
          }
          columnsFrom = fu, columnsStep = fdu, columnsCount = n, columnsWidth = s.inputWidth;
        }
        fused::blendAcross(r0, s.inputWidth, left.data(), right.data(), weights.data(), top.data(),
                           n);
        fused::blendAcross(r1, s.inputWidth, left.data(), right.data(), weights.data(),
                           bottom.data(), n);
        fused::blendDown(top.data(), bottom.data(), wv, s.rounding->first, s.rounding->tieLow,
                         s.rounding->tieHigh, nullptr, out, n);
        return;
      }
      const std::int64_t fuLast = fu + fdu * (n - 1);
      const int lo = clampIndex(std::min(fu, fuLast) >> 32, s.inputWidth);
      const int hi = clampIndex((std::max(fu, fuLast) >> 32) + 1, s.inputWidth);
      const int count = (hi - lo + 1) * 4;
      const std::uint32_t* blended = scratch;
      s.loops->blend(r0 + static_cast<std::size_t>(lo) * 4, r1 + static_cast<std::size_t>(lo) * 4,
                     256 - wv, wv, scratch, count);
      for (int i = 0; i < n; ++i, fu += fdu, out += 4) {
        const std::int64_t iu = fu >> 32;
        const std::uint32_t wu = static_cast<std::uint32_t>((fu >> 24) & 0xFF);
        const std::uint32_t* a = blended + (clampIndex(iu, s.inputWidth) - lo) * 4;
        const std::uint32_t* b = blended + (clampIndex(iu + 1, s.inputWidth) - lo) * 4;
        std::uint32_t sum[4];
        for (int j = 0; j < 4; ++j) sum[j] = a[j] * (256 - wu) + b[j] * wu;
        finishSample(k, s, sum, out);
      }
      return;
    }
    for (int i = 0; i < n; ++i, fu += fdu, fv += fdv, out += 4) {
      const std::int64_t iu = fu >> 32, iv = fv >> 32;
      // Eight-bit filter weights, like texture hardware.
      const int wu = static_cast<int>((fu >> 24) & 0xFF), wv = static_cast<int>((fv >> 24) & 0xFF);
      const int u0 = clampIndex(iu, s.inputWidth), u1 = clampIndex(iu + 1, s.inputWidth);
      const int v0 = clampIndex(iv, s.inputHeight), v1 = clampIndex(iv + 1, s.inputHeight);
      const std::uint8_t* r0 = s.input + static_cast<std::size_t>(v0) * s.inputStride;
      const std::uint8_t* r1 = s.input + static_cast<std::size_t>(v1) * s.inputStride;
      const std::uint8_t* a = r0 + u0 * 4;
      const std::uint8_t* b = r0 + u1 * 4;
      const std::uint8_t* c = r1 + u0 * 4;
      const std::uint8_t* d = r1 + u1 * 4;
      std::uint32_t sum[4];
      for (int j = 0; j < 4; ++j) {
        const std::uint32_t top = a[j] * (256 - wu) + b[j] * wu;
        const std::uint32_t bottom = c[j] * (256 - wu) + d[j] * wu;
        sum[j] = top * (256 - wv) + bottom * wv;
      }
      finishSample(k, s, sum, out);
    }
    return;
  }

  // Perspective-correct attributes (a 3D transform with depth); not used by the app's chain.
  for (int i = 0; i < n; ++i, out += 4) {
    const double xc = x0 + i + 0.5;
    const double q = t.q0 + t.qx * xc + t.qy * yc;
    if (q == 0) {
      std::memcpy(out, s.clear, 4);
      continue;
    }
    const double u = (t.s0 + t.sx * xc + t.sy * yc) / q * W - 0.5;
    const double v = (t.t0 + t.tx * xc + t.ty * yc) / q * H - 0.5;
    const double fuD = std::floor(u), fvD = std::floor(v);
    if (!t.linear) {
      const int iu = clampIndex(static_cast<std::int64_t>(std::floor(u + 0.5)), s.inputWidth);
      const int iv = clampIndex(static_cast<std::int64_t>(std::floor(v + 0.5)), s.inputHeight);
      k.bytes(s.input + static_cast<std::size_t>(iv) * s.inputStride + iu * 4, out);
      continue;
    }
    const int wu = static_cast<int>((u - fuD) * 256), wv = static_cast<int>((v - fvD) * 256);
    const auto iu = static_cast<std::int64_t>(fuD), iv = static_cast<std::int64_t>(fvD);
    const int u0 = clampIndex(iu, s.inputWidth), u1 = clampIndex(iu + 1, s.inputWidth);
    const int v0 = clampIndex(iv, s.inputHeight), v1 = clampIndex(iv + 1, s.inputHeight);
    const std::uint8_t* r0 = s.input + static_cast<std::size_t>(v0) * s.inputStride;
    const std::uint8_t* r1 = s.input + static_cast<std::size_t>(v1) * s.inputStride;
    float ch[4];
    for (int j = 0; j < 4; ++j) {
      const int top = r0[u0 * 4 + j] * (256 - wu) + r0[u1 * 4 + j] * wu;
      const int bottom = r1[u0 * 4 + j] * (256 - wu) + r1[u1 * 4 + j] * wu;
      ch[j] = static_cast<float>(top * (256 - wv) + bottom * wv) / (255.0f * 65536.0f);
    }
    k.floats(ch[0], ch[1], ch[2], ch[3], out);
  }
}

inline void fillClear(std::uint8_t* out, int n, const std::uint8_t clear[4]) {
  for (int i = 0; i < n; ++i, out += 4) std::memcpy(out, clear, 4);
}

template <typename K>
struct RowJob {
  const K* kernel;
  const Setup* setup;
  static void run(void* context, int job) {
    auto* self = static_cast<RowJob*>(context);
    const Setup& s = *self->setup;
    const int y0 = job * s.rowsPerJob;
    const int y1 = std::min(s.height, y0 + s.rowsPerJob);
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* row = s.target + static_cast<std::size_t>(y) * s.targetStride;
      int spans[2][2];
      int count = 0;
      if (s.input) {
        for (int t = 0; t < 2; ++t) {
          if (!s.tri[t].valid) continue;
          int x0, x1;
          if (spanOf(s.tri[t], y + 0.5, s.width, x0, x1)) {
            spans[count][0] = x0;
            spans[count][1] = x1;
            ++count;
          }
        }
      }
      if (count == 2 && spans[1][0] < spans[0][0]) {
        std::swap(spans[0][0], spans[1][0]);
        std::swap(spans[0][1], spans[1][1]);
      }
      // Clear what the quad leaves uncovered, then shade the spans.
      int cursor = 0;
      for (int i = 0; i < count; ++i) {
        if (spans[i][0] > cursor) fillClear(row + cursor * 4, spans[i][0] - cursor, s.clear);
        cursor = std::max(cursor, spans[i][1]);
      }
      if (cursor < s.width) fillClear(row + cursor * 4, s.width - cursor, s.clear);
      for (int t = 0, i = 0; t < 2 && i < count; ++t) {
        if (!s.tri[t].valid) continue;
        int x0, x1;
        if (spanOf(s.tri[t], y + 0.5, s.width, x0, x1)) {
          shadeSpan(
              *self->kernel, s, s.tri[t], y, x0, x1, row,
              s.scratch ? s.scratch + static_cast<std::size_t>(job) * s.scratchPerJob : nullptr);
          ++i;
        }
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------
// One pass for a run of per-pixel stages around one axis-aligned resampling stage (the camera's
// chain: saturation, tint, gamma, zoom, exposure). Rows of the first stage's output are made
// once per band of target rows and kept while the resampling reads them; every stage gives the
// bytes its own draw would give, so the result is the stage-by-stage result.

struct PointStage {
  FragmentKernel kind;
  float value;
  float tint[3];
  const std::uint8_t* lut;
  // Exposure as an integer gain, when that gives the table's bytes here (see pointStage).
  std::uint32_t gain;
  bool useGain;
};

struct FusedSetup {
  int width, height;  // of the target and of every stage's output
  // The first stage's texel walk: input texel = (u0 + ux x + uy y, v0 + vx x + vy y).
  const std::uint8_t* input;
  std::size_t inputStride;
  int u0, ux, uy, v0, vx, vy;
  const PointStage* pre;
  int preCount;
  const PointStage* post;
  int postCount;
  Setup resample;          // the resampling stage, reading a width x height picture
  int columnLo, columnHi;  // the columns of the first stages' rows the resampling reads
  // Per triangle, for every target column: the two input columns it blends and their weight
  // (four times, one per channel), the same for every row of an axis-aligned walk. Each source
  // row is blended across once per set of columns, for every target column, and rows of target
  // pixels only blend two of those down.
  struct Columns {
    const std::int32_t* left;
    const std::int32_t* right;
    const std::uint16_t* weights;
  } columns[2];
  // Both triangles blend the same columns with the same weights (a plain zoom): one set serves
  // both.
  bool sharedColumns;
  // The stages after the resampling all look bytes up (gamma, exposure): composed into one table
  // (nullptr when there are none), applied as the resampled bytes are written.
  bool postIsTable;
  const std::uint8_t* postTable;
  std::uint8_t clear[4];
  int rowsPerJob;
  std::size_t scratchPerJob;  // bytes
  std::uint8_t* scratch;
  const VectorLoops* loops;
  const std::uint32_t* first;
  int tieLow, tieHigh;
};

void runPoint(const PointStage& st, const VectorLoops& loops, const std::uint8_t* in,
              std::uint8_t* out, int n) {
  switch (st.kind) {
    case FragmentKernel::Saturation:
      loops.saturation(in, out, n, st.value);
      break;
    case FragmentKernel::Monochrome:
      loops.monochrome(in, out, n, st.value, st.tint);
      break;
    case FragmentKernel::Gamma:
    case FragmentKernel::Exposure:
      if (st.useGain) {
        fused::scaleColours(in, out, st.gain, n);
      } else {
        fused::lookupColours(in, out, st.lut, n);
      }
      break;
    case FragmentKernel::Passthrough:
      if (out != in) std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
      break;
  }
}

bool isTable(const PointStage& st) {
  return st.kind == FragmentKernel::Gamma || st.kind == FragmentKernel::Exposure;
}

// Runs the stages from `in` into `out` (never the same); every stage after the first works on
// `out` in place. A saturation and a tint next to each other run as one loop, and so does the
// table of a gamma or exposure drawn right after them.
void runPoints(const PointStage* stages, int count, const VectorLoops& loops,
               const std::uint8_t* in, std::uint8_t* out, int n) {
  if (count == 0) {
    std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
    return;
  }
  const std::uint8_t* source = in;
  for (int i = 0; i < count;) {
    const PointStage& st = stages[i];
    if (st.kind != FragmentKernel::Saturation && st.kind != FragmentKernel::Monochrome) {
      runPoint(st, loops, source, out, n);
      source = out;
      ++i;
      continue;
    }
    const bool saturate = st.kind == FragmentKernel::Saturation;
    const PointStage* tint = saturate ? nullptr : &st;
    int used = 1;
    if (saturate && i + 1 < count && stages[i + 1].kind == FragmentKernel::Monochrome) {
      tint = &stages[i + 1];
      ++used;
    }
    const std::uint8_t* table = nullptr;
    if (i + used < count && isTable(stages[i + used]) && !stages[i + used].useGain) {
      table = stages[i + used].lut;
      ++used;
    }
    fused::saturateAndTint(source, out, n, saturate, st.value, tint ? tint->tint : nullptr,
                           tint ? tint->value : 0.0f, table);
    source = out;
    i += used;
  }
}

struct FusedJob {
  const FusedSetup* f;

  // Carves one job's scratch into its rows.
  struct Rows {
    static constexpr int kSlots = 4;
    std::uint8_t* slot[kSlots];
    int slotRow[kSlots];
    int slotAge[kSlots];
    // Source rows blended across with one triangle's columns, by row and set of columns. A row
    // of target pixels reads two of them per set; the one used longest ago makes way.
    std::uint16_t* across[kSlots];
    int acrossRow[kSlots];
    int acrossSet[kSlots];
    unsigned acrossUse[kSlots];
    unsigned acrossUses;
    std::uint8_t *fetch, *inter, *sampled;
  };

  static std::size_t scratchBytes(int width) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    return row * (Rows::kSlots + 3) + row * 2 * Rows::kSlots;
  }

  static void run(void* context, int job) {
    const FusedSetup& f = *static_cast<FusedJob*>(context)->f;
    const std::size_t row = static_cast<std::size_t>(f.width) * 4;
    std::uint8_t* base = f.scratch + static_cast<std::size_t>(job) * f.scratchPerJob;
    Rows r{};
    for (int i = 0; i < Rows::kSlots; ++i, base += row) {
      r.slot[i] = base;
      r.slotRow[i] = -1;
      r.slotAge[i] = 0;
    }
    r.fetch = base;
    r.inter = base + row;
    r.sampled = base + 2 * row;
    auto* wide = reinterpret_cast<std::uint16_t*>(base + 3 * row);
    for (int i = 0; i < Rows::kSlots; ++i) {
      r.across[i] = wide + row * static_cast<std::size_t>(i);
      r.acrossRow[i] = -1;
      r.acrossSet[i] = -1;
      r.acrossUse[i] = 0;
    }
    r.acrossUses = 0;
    int age = 0;
    const int y0 = job * f.rowsPerJob;
    const int y1 = std::min(f.height, y0 + f.rowsPerJob);
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* target =
          f.resample.target + static_cast<std::size_t>(y) * f.resample.targetStride;
      // Spans blended down straight into the target are finished; the rest of the row goes
      // through the later stages here.
      int done[2][2];
      const int doneCount = sampleRow(f, r, y, ++age, target, done);
      int cursor = 0;
      for (int i = 0; i <= doneCount; ++i) {
        const int end = i < doneCount ? done[i][0] : f.width;
        if (end > cursor) {
          runPoints(f.post, f.postCount, *f.loops, r.sampled + cursor * 4, target + cursor * 4,
                    end - cursor);
        }
        if (i < doneCount) cursor = std::max(cursor, done[i][1]);
      }
    }
  }

  // The first stages' output row `y` (all of it), made once while it stays in use.
  static const std::uint8_t* interRow(const FusedSetup& f, Rows& r, int y, int age) {
    int oldest = 0;
    for (int i = 0; i < Rows::kSlots; ++i) {
      if (r.slotRow[i] == y) {
        r.slotAge[i] = age;
        return r.slot[i];
      }
      if (r.slotAge[i] < r.slotAge[oldest]) oldest = i;
    }
    std::uint8_t* slot = r.slot[oldest];
    r.slotRow[oldest] = y;
    r.slotAge[oldest] = age;
    makeInterRow(f, r, y, slot);
    return slot;
  }

  // The first stages' output row `y` blended across for every target column with triangle
  // `triangle`'s columns, made once while it stays in use.
  static const std::uint16_t* acrossRow(const FusedSetup& f, Rows& r, int y, int triangle,
                                        int age) {
    const int set = f.sharedColumns ? 0 : triangle;
    const unsigned use = ++r.acrossUses;
    int oldest = 0;
    for (int i = 0; i < Rows::kSlots; ++i) {
      if (r.acrossRow[i] == y && r.acrossSet[i] == set) {
        r.acrossUse[i] = use;
        return r.across[i];
      }
      if (r.acrossUse[i] < r.acrossUse[oldest]) oldest = i;
    }
    std::uint16_t* slot = r.across[oldest];
    r.acrossRow[oldest] = y;
    r.acrossSet[oldest] = set;
    r.acrossUse[oldest] = use;
    // With one set of columns each source row is blended across once, so its first stages need
    // no keeping; two sets read the same source rows, made once for both.
    const std::uint8_t* source = r.inter;
    if (f.sharedColumns) {
      makeInterRow(f, r, y, r.inter);
    } else {
      source = interRow(f, r, y, age);
    }
    const FusedSetup::Columns& c = f.columns[set];
    fused::blendAcross(source, f.width, c.left, c.right, c.weights, slot, f.width);
    return slot;
  }

  static void makeInterRow(const FusedSetup& f, Rows& r, int y, std::uint8_t* slot) {
    // Only the columns the resampling reads: a zoomed frame leaves the others out.
    const int x0 = f.columnLo;
    const int n = f.columnHi - f.columnLo + 1;
    std::uint8_t* out = slot + static_cast<std::size_t>(x0) * 4;
    const std::uint8_t* p = f.input +
                            static_cast<std::size_t>(f.v0 + f.vy * y + f.vx * x0) * f.inputStride +
                            static_cast<std::size_t>(f.u0 + f.uy * y + f.ux * x0) * 4;
    const std::uint8_t* in;
    if (f.ux == 1 && f.vx == 0) {
      in = p;
      // The next source row is read next: ask for it now, while the stages work on this one,
      // since nothing else hints the memory system that only part of each row is read.
      const std::uint8_t* next =
          p + static_cast<std::ptrdiff_t>(f.vy) * static_cast<std::ptrdiff_t>(f.inputStride);
      if (y + 1 < f.height && f.preCount > 0) {
        for (int x = 0; x < n * 4; x += 64) __builtin_prefetch(next + x);
      }
    } else {
      const std::ptrdiff_t step =
          static_cast<std::ptrdiff_t>(f.vx) * static_cast<std::ptrdiff_t>(f.inputStride) + f.ux * 4;
      for (int x = 0; x < n; ++x, p += step) std::memcpy(r.fetch + x * 4, p, 4);
      in = r.fetch;
    }
    runPoints(f.pre, f.preCount, *f.loops, in, out, n);
  }

  // The resampled row `y` into r.sampled, except spans blended down straight into `target` with
  // the later stages' table: those are listed in `done` (in order), and their count returned.
  static int sampleRow(const FusedSetup& f, Rows& r, int y, int age, std::uint8_t* target,
                       int done[2][2]) {
    const Setup& s = f.resample;
    std::uint8_t* out = r.sampled;
    int spans[2][3];
    int count = 0;
    for (int t = 0; t < 2; ++t) {
      int x0, x1;
      if (spanOf(s.tri[t], y + 0.5, s.width, x0, x1)) {
        spans[count][0] = x0;
        spans[count][1] = x1;
        spans[count][2] = t;
        ++count;
      }
    }
    int cursor = 0;
    if (count == 2 && spans[1][0] < spans[0][0]) {
      for (int k = 0; k < 3; ++k) std::swap(spans[0][k], spans[1][k]);
    }
    for (int i = 0; i < count; ++i) {
      if (spans[i][0] > cursor) fillClear(out + cursor * 4, spans[i][0] - cursor, f.clear);
      cursor = std::max(cursor, spans[i][1]);
    }
    if (cursor < s.width) fillClear(out + cursor * 4, s.width - cursor, f.clear);
    int doneCount = 0;
    for (int i = 0; i < count; ++i) {
      if (sampleSpan(f, r, spans[i][2], y, spans[i][0], spans[i][1], age, target)) {
        done[doneCount][0] = spans[i][0];
        done[doneCount][1] = spans[i][1];
        ++doneCount;
      }
    }
    return doneCount;
  }

  // The same walk as shadeSpan for an axis-aligned triangle, with the source rows made here.
  // True when the span went straight into `target`, the later stages done.
  static bool sampleSpan(const FusedSetup& f, Rows& r, int triangle, int y, int x0, int x1, int age,
                         std::uint8_t* target) {
    const Setup& s = f.resample;
    const Triangle& t = s.tri[triangle];
    const double yc = y + 0.5;
    const int n = x1 - x0;
    std::uint8_t* out = r.sampled + static_cast<std::size_t>(x0) * 4;
    const double W = s.inputWidth, H = s.inputHeight;
    const double xc = x0 + 0.5;
    const double u = (t.s0 + t.sx * xc + t.sy * yc) * W - 0.5;
    const double v = (t.t0 + t.tx * xc + t.ty * yc) * H - 0.5;
    const double du = t.sx * W, dv = t.tx * H;

    const double ru = std::round(u), rv = std::round(v), rdu = std::round(du), rdv = std::round(dv);
    constexpr double eps = 1.0 / 4096;
    if (std::abs(u - ru) < eps && std::abs(v - rv) < eps && std::abs(du - rdu) * n < eps &&
        std::abs(dv - rdv) * n < eps && std::abs(rdu) <= 1 && std::abs(rdv) <= 1) {
      const double eu = ru + rdu * (n - 1), ev = rv + rdv * (n - 1);
      if (ru >= 0 && ru < W && rv >= 0 && rv < H && eu >= 0 && eu < W && ev >= 0 && ev < H &&
          rdv == 0) {
        const std::uint8_t* in =
            interRow(f, r, static_cast<int>(rv), age) + static_cast<std::size_t>(ru) * 4;
        if (rdu == 1) {
          std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
        } else {
          const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(rdu) * 4;
          for (int i = 0; i < n; ++i, in += step) std::memcpy(out + i * 4, in, 4);
        }
        return false;
      }
    }

    const Walk walk = walkAt(t, W, H, y, x0);
    std::int64_t fu = walk.fu;
    const std::int64_t fv = walk.fv, fdu = walk.fdu;
    if (!t.linear) {
      const std::int64_t half = std::int64_t(1) << 31;
      const std::uint8_t* row = interRow(f, r, clampIndex((fv + half) >> 32, s.inputHeight), age);
      for (int i = 0; i < n; ++i, fu += fdu) {
        const int iu = clampIndex((fu + half) >> 32, s.inputWidth);
        std::memcpy(out + i * 4, row + iu * 4, 4);
      }
      return false;
    }
    const std::int64_t iv = fv >> 32;
    const unsigned wv = static_cast<unsigned>((fv >> 24) & 0xFF);
    const std::uint16_t* h0 = acrossRow(f, r, clampIndex(iv, s.inputHeight), triangle, age);
    const std::uint16_t* h1 = acrossRow(f, r, clampIndex(iv + 1, s.inputHeight), triangle, age);
    const std::size_t at = static_cast<std::size_t>(x0) * 4;
    if (f.postIsTable) {
      fused::blendDown(h0 + at, h1 + at, wv, f.first, f.tieLow, f.tieHigh, f.postTable, target + at,
                       n);
      return true;
    }
    fused::blendDown(h0 + at, h1 + at, wv, f.first, f.tieLow, f.tieHigh, nullptr, out, n);
    return false;
  }
};

class CpuBackend final : public Backend {
 public:
  explicit CpuBackend(unsigned threads)
      : pool_(threads ? threads : platform::threadLimitFromEnvironment()) {}

  const char* name() const override { return "cpu"; }
  int maximumTextureSize() const override { return 16384; }

  std::unique_ptr<Texture> createTexture(int width, int height, const VizelTextureOptions&,
                                         bool) override {
    if (width <= 0 || height <= 0 || width > maximumTextureSize() ||
        height > maximumTextureSize()) {
      return nullptr;
    }
    const std::size_t bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[bytes]);
    if (!data) return nullptr;
    std::memset(data.get(), 0, bytes);
    return std::make_unique<CpuTexture>(width, height, std::move(data));
  }

  std::unique_ptr<Program> createProgram(const ProgramRecipe& recipe, ProgramLogs& logs) override {
    switch (recipe.fragment) {
      case FragmentKernel::Passthrough:
      case FragmentKernel::Saturation:
      case FragmentKernel::Monochrome:
      case FragmentKernel::Gamma:
      case FragmentKernel::Exposure:
        break;
      default:
        logs.program = "unknown fragment kernel";
        return nullptr;
    }
    if (recipe.vertex != VertexStage::Passthrough && recipe.vertex != VertexStage::Transform) {
      logs.program = "unknown vertex stage";
      return nullptr;
    }
    return std::make_unique<CpuProgram>(recipe);
  }

  void draw(const QuadDraw& d) override {
    auto* target = static_cast<CpuTexture*>(d.target);
    if (!target) return;
    Setup s{};
    s.target = target->mutableBytes();
    s.targetStride = target->bytesPerRow();
    s.width = target->width();
    s.height = target->height();
    for (int i = 0; i < 4; ++i) s.clear[i] = toByte(d.clearColor[static_cast<std::size_t>(i)]);
    auto* program = static_cast<CpuProgram*>(d.program);
    const auto* input = static_cast<const CpuTexture*>(d.input);
    if (program && input && d.vertices && d.textureCoordinates) {
      s.input = input->bytes();
      s.inputStride = input->bytesPerRow();
      s.inputWidth = input->width();
      s.inputHeight = input->height();
      setUpTriangles(s, *program, d);
    }
    const unsigned threads = pool_.threadCount();
    const long long pixels = static_cast<long long>(s.width) * s.height;
    // A few bands per thread: the threads take them as they come free, so one core slowed down
    // by other work does not hold the whole frame back.
    const int jobs = pixels < 65536 || threads == 1
                         ? 1
                         : static_cast<int>(std::min<long long>(threads * 4, s.height));
    s.rowsPerJob = (s.height + jobs - 1) / std::max(1, jobs);
    s.rounding = &rounding_;
    s.loops = &loops_;
    if (s.input) {
      // Grows with the largest input seen, so a steady stream allocates nothing here.
      s.scratchPerJob = static_cast<std::size_t>(s.inputWidth) * 4;
      const std::size_t needed = s.scratchPerJob * static_cast<std::size_t>(std::max(1, jobs));
      if (scratch_.size() < needed) scratch_.resize(needed);
      s.scratch = scratch_.data();
    }

    const FragmentKernel kind = program ? program->recipe().fragment : FragmentKernel::Passthrough;
    switch (kind) {
      case FragmentKernel::Passthrough: {
        PassthroughKernel k;
        dispatch(k, s, jobs);
        break;
      }
      case FragmentKernel::Saturation: {
        SaturationKernel k{program->value(kSaturation)[0], &loops_};
        dispatch(k, s, jobs);
        break;
      }
      case FragmentKernel::Monochrome: {
        const float* color = program->value(kFilterColor);
        MonochromeKernel k{program->value(kIntensity)[0], {color[0], color[1], color[2]}, &loops_};
        dispatch(k, s, jobs);
        break;
      }
      case FragmentKernel::Gamma: {
        GammaKernel k;
        k.lut = program->gammaTable();
        k.gamma = program->value(kGamma)[0];
        k.identity = k.gamma == 1.0f;
        dispatch(k, s, jobs);
        break;
      }
      case FragmentKernel::Exposure: {
        ExposureKernel k;
        k.lut = program->exposureTable();
        k.factor = std::pow(2.0f, program->value(kExposure)[0]);
        k.identity = k.factor == 1.0f;
        dispatch(k, s, jobs);
        break;
      }
    }
  }

  bool drawFused(const FusedDraw& d) override {
    auto* target = static_cast<CpuTexture*>(d.target);
    const auto* input = static_cast<const CpuTexture*>(d.input);
    if (!target || !input || !d.stages || d.stageCount < 1 || d.stageCount > kMaxFusedStages) {
      return false;
    }
    FusedSetup f{};
    f.width = target->width();
    f.height = target->height();
    // Exactly one resampling stage, after at least one per-pixel stage that may turn the input.
    int resampleAt = -1;
    for (int i = 0; i < d.stageCount; ++i) {
      const FusedStage& st = d.stages[i];
      auto* program = static_cast<CpuProgram*>(st.program);
      if (!program || !st.vertices || !st.textureCoordinates) return false;
      if (program->recipe().vertex == VertexStage::Transform) {
        if (resampleAt >= 0 || program->recipe().fragment != FragmentKernel::Passthrough) {
          return false;
        }
        resampleAt = i;
      } else if (!isFullQuad(st.vertices) ||
                 (i > 0 && !std::equal(st.textureCoordinates, st.textureCoordinates + 8,
                                       kIdentityCoordinates))) {
        return false;
      }
    }
    if (resampleAt < 1) return false;
    if (!texelWalk(f, *input, d.stages[0].textureCoordinates)) return false;
    f.input = input->bytes();
    f.inputStride = input->bytesPerRow();

    int preCount = 0, postCount = 0;
    for (int i = 0; i < d.stageCount; ++i) {
      if (i == resampleAt) continue;
      PointStage st{};
      if (!pointStage(*static_cast<CpuProgram*>(d.stages[i].program), st, i == d.stageCount - 1)) {
        continue;  // gives every texel back
      }
      if (i < resampleAt) {
        pre_[preCount++] = st;
      } else {
        post_[postCount++] = st;
      }
    }
    preCount = composeTables(pre_, preCount, preTables_);
    f.pre = pre_;
    f.preCount = preCount;
    f.post = post_;
    f.postCount = postCount;
    // Where tables are read a byte at a time, an exposure that is a plain gain stays one.
    static const bool byteTables = fused::hasByteTables();
    f.postIsTable = true;
    for (int i = 0; i < postCount; ++i) {
      f.postIsTable = f.postIsTable && isTable(post_[i]) && (byteTables || !post_[i].useGain);
    }
    f.postTable = nullptr;
    if (f.postIsTable && postCount > 0) {
      for (int v = 0; v < 256; ++v) {
        std::uint8_t byte = static_cast<std::uint8_t>(v);
        for (int i = 0; i < postCount; ++i) byte = post_[i].lut[byte];
        postTable_[v] = byte;
      }
      f.postTable = postTable_;
    }

    // The resampling stage reads a picture of the target's size.
    const FusedStage& rs = d.stages[resampleAt];
    Setup& s = f.resample;
    s.target = target->mutableBytes();
    s.targetStride = target->bytesPerRow();
    s.width = f.width;
    s.height = f.height;
    s.inputStride = target->bytesPerRow();
    s.inputWidth = f.width;
    s.inputHeight = f.height;
    QuadDraw quad;
    quad.sampler = rs.sampler;
    quad.vertices = rs.vertices;
    quad.textureCoordinates = rs.textureCoordinates;
    setUpTriangles(s, *static_cast<CpuProgram*>(rs.program), quad);
    // Only a scale and a move: u follows x alone and v follows y alone.
    if (s.perspective) return false;
    for (const Triangle& t : s.tri) {
      if (t.valid && (t.sy != 0 || t.tx != 0)) return false;
    }
    for (int i = 0; i < 4; ++i) f.clear[i] = toByte(rs.clearColor[static_cast<std::size_t>(i)]);
    readColumns(f);
    walkColumns(f);

    const unsigned threads = pool_.threadCount();
    const long long pixels = static_cast<long long>(f.width) * f.height;
    const int jobs = pixels < 65536 || threads == 1
                         ? 1
                         : static_cast<int>(std::min<long long>(threads * 4, f.height));
    f.rowsPerJob = (f.height + jobs - 1) / std::max(1, jobs);
    f.scratchPerJob = FusedJob::scratchBytes(f.width);
    const std::size_t needed = f.scratchPerJob * static_cast<std::size_t>(std::max(1, jobs));
    if (fusedScratch_.size() < needed) fusedScratch_.resize(needed);
    f.scratch = fusedScratch_.data();
    f.loops = &loops_;
    f.first = rounding_.first;
    f.tieLow = rounding_.tieLow;
    f.tieHigh = rounding_.tieHigh;
    FusedJob job{&f};
    pool_.run(jobs, &FusedJob::run, &job);
    return true;
  }

 private:
  static constexpr int kMaxFusedStages = 8;
  static constexpr float kIdentityCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};

  // Tables drawn one after the other become one table (a byte through both is a byte through
  // their composition). Returns the new count.
  static int composeTables(PointStage* stages, int count, std::uint8_t (*tables)[256]) {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      if (kept > 0 && isTable(stages[i]) && isTable(stages[kept - 1])) {
        PointStage& previous = stages[kept - 1];
        std::uint8_t* table = tables[kept - 1];
        for (int v = 0; v < 256; ++v) table[v] = stages[i].lut[previous.lut[v]];
        previous.lut = table;
        previous.useGain = false;
        continue;
      }
      stages[kept++] = stages[i];
    }
    return kept;
  }

  static bool isFullQuad(const float* v) {
    static constexpr float kFull[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    return std::equal(v, v + 8, kFull);
  }

  // The columns any pixel centre of either triangle samples from, with one column to spare on
  // each side for the bilinear neighbour and for rounding.
  static void readColumns(FusedSetup& f) {
    const Setup& s = f.resample;
    double lo = s.inputWidth, hi = -1;
    for (const Triangle& t : s.tri) {
      if (!t.valid) continue;
      for (double xc : {0.5, s.width - 0.5}) {
        const double u = (t.s0 + t.sx * xc) * s.inputWidth - 0.5;
        lo = std::min(lo, u);
        hi = std::max(hi, u);
      }
    }
    if (!(hi >= lo)) {
      f.columnLo = 0;
      f.columnHi = s.inputWidth - 1;
      return;
    }
    f.columnLo = clampIndex(static_cast<std::int64_t>(std::floor(lo)) - 1, s.inputWidth);
    f.columnHi = clampIndex(static_cast<std::int64_t>(std::ceil(hi)) + 2, s.inputWidth);
  }

  void walkColumns(FusedSetup& f) {
    const Setup& s = f.resample;
    const std::size_t w = static_cast<std::size_t>(f.width);
    if (columnIndices_.size() < w * 4) columnIndices_.resize(w * 4);
    if (columnWeights_.size() < w * 8) columnWeights_.resize(w * 8);
    for (int t = 0; t < 2; ++t) {
      std::int32_t* left = columnIndices_.data() + w * 2 * t;
      std::int32_t* right = left + w;
      std::uint16_t* weights = columnWeights_.data() + w * 4 * t;
      f.columns[t] = {left, right, weights};
      if (!s.tri[t].valid) continue;
      const Walk walk = walkAt(s.tri[t], s.inputWidth, s.inputHeight, 0, 0);
      std::int64_t fu = walk.fu;
      for (int x = 0; x < f.width; ++x, fu += walk.fdu) {
        const std::int64_t iu = fu >> 32;
        left[x] = clampIndex(iu, s.inputWidth);
        right[x] = clampIndex(iu + 1, s.inputWidth);
        const auto wu = static_cast<std::uint16_t>((fu >> 24) & 0xFF);
        for (int j = 0; j < 4; ++j) weights[x * 4 + j] = wu;
      }
    }
    f.sharedColumns =
        s.tri[0].valid && s.tri[1].valid &&
        std::equal(f.columns[0].left, f.columns[0].left + w, f.columns[1].left) &&
        std::equal(f.columns[0].right, f.columns[0].right + w, f.columns[1].right) &&
        std::equal(f.columns[0].weights, f.columns[0].weights + w * 4, f.columns[1].weights);
  }

  // The first stage's texture coordinates as a walk over whole input texels (a turn or a flip
  // of a picture whose size fits the target), or false.
  static bool texelWalk(FusedSetup& f, const CpuTexture& input, const float* c) {
    const double W = f.width, H = f.height, iw = input.width(), ih = input.height();
    // Corners: bottom-left (row 0, column 0), bottom-right, top-left.
    const double su = (c[2] - c[0]) * iw / W, sv = (c[4] - c[0]) * iw / H;
    const double tu = (c[3] - c[1]) * ih / W, tv = (c[5] - c[1]) * ih / H;
    const double u0 = (c[0] + (c[2] - c[0]) * 0.5 / W + (c[4] - c[0]) * 0.5 / H) * iw - 0.5;
    const double v0 = (c[1] + (c[3] - c[1]) * 0.5 / W + (c[5] - c[1]) * 0.5 / H) * ih - 0.5;
    const double values[6] = {u0, su, sv, v0, tu, tv};
    int rounded[6];
    for (int i = 0; i < 6; ++i) {
      const double r = std::round(values[i]);
      if (!(std::abs(values[i] - r) < 1e-6)) return false;
      rounded[i] = static_cast<int>(r);
    }
    f.u0 = rounded[0];
    f.ux = rounded[1];
    f.uy = rounded[2];
    f.v0 = rounded[3];
    f.vx = rounded[4];
    f.vy = rounded[5];
    if (std::abs(f.ux) + std::abs(f.vx) != 1 || std::abs(f.uy) + std::abs(f.vy) != 1) return false;
    // Every corner of the walk inside the input.
    for (int cy : {0, f.height - 1}) {
      for (int cx : {0, f.width - 1}) {
        const int u = f.u0 + f.ux * cx + f.uy * cy, v = f.v0 + f.vx * cx + f.vy * cy;
        if (u < 0 || u >= input.width() || v < 0 || v >= input.height()) return false;
      }
    }
    return true;
  }

  // The per-pixel stage of a program on exact texels; false when it gives every texel back.
  // `last`: nothing is drawn after this stage, so a byte off by one stays off by one.
  static bool pointStage(CpuProgram& program, PointStage& st, bool last) {
    st.kind = program.recipe().fragment;
    switch (st.kind) {
      case FragmentKernel::Passthrough:
        return false;
      case FragmentKernel::Saturation:
        st.value = program.value(kSaturation)[0];
        return st.value != 1.0f;
      case FragmentKernel::Monochrome: {
        st.value = program.value(kIntensity)[0];
        const float* color = program.value(kFilterColor);
        std::copy(color, color + 3, st.tint);
        return st.value != 0.0f;
      }
      case FragmentKernel::Gamma:
        st.lut = program.gammaTable();
        return program.value(kGamma)[0] != 1.0f;
      case FragmentKernel::Exposure: {
        st.lut = program.exposureTable();
        const float factor = std::pow(2.0f, program.value(kExposure)[0]);
        if (factor < 255.0f) {
          st.gain = static_cast<std::uint32_t>(std::lround(static_cast<double>(factor) * 65536.0));
          int worst = 0;
          for (int v = 0; v < 256; ++v) {
            const std::uint32_t scaled =
                std::min<std::uint32_t>(255u, (v * st.gain + 32768u) >> 16);
            worst = std::max(worst, std::abs(static_cast<int>(scaled) - st.lut[v]));
          }
          st.useGain = worst == 0 || (worst <= 1 && last);
        }
        return factor != 1.0f;
      }
    }
    return false;
  }

  template <typename K>
  void dispatch(const K& kernel, const Setup& s, int jobs) {
    RowJob<K> job{&kernel, &s};
    pool_.run(jobs, &RowJob<K>::run, &job);
  }

  static void setUpTriangles(Setup& s, CpuProgram& program, const QuadDraw& d) {
    double wx[4], wy[4], ws[4], wt[4], wq[4];
    s.perspective = false;
    for (int i = 0; i < 4; ++i) {
      double p[4] = {d.vertices[i * 2], d.vertices[i * 2 + 1], 0.0, 1.0};
      if (program.recipe().vertex == VertexStage::Transform) {
        // gl_Position = transformMatrix * p * orthographicMatrix (column-major uniforms).
        const float* T = program.value(kTransformMatrix);
        const float* O = program.value(kOrthographicMatrix);
        double a[4], b[4];
        for (int r = 0; r < 4; ++r) {
          a[r] = 0;
          for (int c = 0; c < 4; ++c) a[r] += static_cast<double>(T[c * 4 + r]) * p[c];
        }
        for (int j = 0; j < 4; ++j) {
          b[j] = 0;
          for (int r = 0; r < 4; ++r) b[j] += a[r] * static_cast<double>(O[j * 4 + r]);
        }
        std::copy(b, b + 4, p);
      }
      const double w = p[3];
      if (w != 1.0) s.perspective = true;
      const double q = w != 0 ? 1.0 / w : 0.0;
      wx[i] = (p[0] * q + 1.0) * 0.5 * s.width;
      wy[i] = (p[1] * q + 1.0) * 0.5 * s.height;
      ws[i] = d.textureCoordinates[i * 2] * q;
      wt[i] = d.textureCoordinates[i * 2 + 1] * q;
      wq[i] = q;
    }
    static constexpr int kStrip[2][3] = {{0, 1, 2}, {2, 1, 3}};
    for (int t = 0; t < 2; ++t) {
      Triangle& tri = s.tri[t];
      const int* v = kStrip[t];
      for (int k = 0; k < 3; ++k) {
        tri.x[k] = wx[v[k]];
        tri.y[k] = wy[v[k]];
      }
      const double det = (tri.x[1] - tri.x[0]) * (tri.y[2] - tri.y[0]) -
                         (tri.x[2] - tri.x[0]) * (tri.y[1] - tri.y[0]);
      if (!(std::abs(det) > 1e-12) || !std::isfinite(det)) {
        tri.valid = false;
        continue;
      }
      auto plane = [&](const double* attr, double& a0, double& ax, double& ay) {
        const double d1 = attr[v[1]] - attr[v[0]], d2 = attr[v[2]] - attr[v[0]];
        ax = (d1 * (tri.y[2] - tri.y[0]) - d2 * (tri.y[1] - tri.y[0])) / det;
        ay = (d2 * (tri.x[1] - tri.x[0]) - d1 * (tri.x[2] - tri.x[0])) / det;
        a0 = attr[v[0]] - ax * tri.x[0] - ay * tri.y[0];
      };
      plane(ws, tri.s0, tri.sx, tri.sy);
      plane(wt, tri.t0, tri.tx, tri.ty);
      plane(wq, tri.q0, tri.qx, tri.qy);
      tri.valid = true;
      // Magnification when a pixel step covers at most one texel.
      const double dudx = tri.sx * s.inputWidth, dvdx = tri.tx * s.inputHeight;
      const double dudy = tri.sy * s.inputWidth, dvdy = tri.ty * s.inputHeight;
      const double rho2 = std::max(dudx * dudx + dvdx * dvdx, dudy * dudy + dvdy * dvdy);
      const bool magnify = rho2 <= 1.0 + 1e-9;
      tri.linear = (magnify ? d.sampler.magFilter : d.sampler.minFilter) != kVizelGLNearest;
    }
  }

  WorkerPool pool_;
  const SumRounding& rounding_ = sumRounding();
  const VectorLoops& loops_ = vectorLoops();
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint8_t> fusedScratch_;
  std::vector<std::int32_t> columnIndices_;
  std::vector<std::uint16_t> columnWeights_;
  PointStage pre_[kMaxFusedStages];
  PointStage post_[kMaxFusedStages];
  std::uint8_t preTables_[kMaxFusedStages][256];
  std::uint8_t postTable_[256];
};

}  // namespace

std::unique_ptr<Backend> makeCpuBackend(unsigned threads) {
  return std::make_unique<CpuBackend>(threads);
}

}  // namespace umbrix::render
