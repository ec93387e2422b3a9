#include "platform/av/capture/simulated_sensor.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform {

namespace {

constexpr int kLutSize = 16384;
constexpr int kGaussianSize = 65536;
constexpr double kTorchStrength =
    4.0;  // torch light at the frame centre, in units of scene light 1
constexpr double kAutoExposureTarget = 0.18;  // linear mid grey

double srgbEncode(double v) {
  if (v <= 0) return 0;
  if (v >= 1) return 1;
  return v < 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

struct Tables {
  std::array<float, kLutSize> gamma;         // linear index -> encoded 0..1
  std::array<std::uint8_t, kLutSize> full;   // linear index -> full-range luma
  std::array<std::uint8_t, kLutSize> video;  // linear index -> video-range luma
  Tables() {
    for (int i = 0; i < kLutSize; ++i) {
      const double e = srgbEncode(double(i) / (kLutSize - 1));
      gamma[i] = float(e);
      full[i] = std::uint8_t(std::lround(e * 255));
      video[i] = std::uint8_t(std::lround(16 + e * 219));
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Four table indices from every 64-bit step of a xorshift generator.
class NoiseSource {
 public:
  NoiseSource(const float* table, std::uint64_t seed) : table_(table), state_(seed | 1) {}
  float next() {
    if (left_ == 0) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      bits_ = state_;
      left_ = 4;
    }
    const float value = table_[bits_ & 0xFFFF];
    bits_ >>= 16;
    --left_;
    return value;
  }

 private:
  const float* table_;
  std::uint64_t state_;
  std::uint64_t bits_ = 0;
  int left_ = 0;
};

struct Rgb {
  float r, g, b;
};

double hash01(int n) {
  std::uint64_t x = std::uint64_t(n) * 0x9E3779B97F4A7C15ull + 12345;
  return double(splitmix(x) >> 11) / double(1ull << 53);
}

// The room in linear light at scene light 1. X runs 0..2 across the whole (panned) scene and Y
// 0..1 from top to bottom, both in units of the frame height, so shapes keep their proportions.
Rgb sceneRadiance(double X, double Y) {
  Rgb c{0.10f, 0.09f, 0.08f};  // wall
  // The lamp's glow on the wall.
  {
    const double dx = X - 0.45, dy = Y - 0.18, d2 = dx * dx + dy * dy;
    const double g = 0.35 / (1 + 40 * d2);
    c.r += float(1.0 * g);
    c.g += float(0.75 * g);
    c.b += float(0.45 * g);
    if (d2 < 0.03 * 0.03) return {0.98f, 0.9f, 0.7f};
  }
  // Window with the moon.
  if (X > 1.35 && X < 1.75 && Y > 0.1 && Y < 0.45) {
    if (std::fabs(X - 1.55) < 0.008 || std::fabs(Y - 0.275) < 0.008 || X < 1.36 || X > 1.74 ||
        Y < 0.11 || Y > 0.44) {
      return {0.12f, 0.07f, 0.04f};
    }
    const double dx = X - 1.64, dy = Y - 0.19;
    if (dx * dx + dy * dy < 0.035 * 0.035) {
      const double crater = 0.85 + 0.1 * std::sin(X * 400) * std::sin(Y * 380);
      return {float(0.9 * crater), float(0.9 * crater), float(0.82 * crater)};
    }
    // A few stars.
    const int sx = int(X * 300), sy = int(Y * 300);
    if (hash01(sx * 7919 + sy * 104729) > 0.997) return {0.7f, 0.7f, 0.8f};
    return {0.02f, 0.035f, 0.09f};
  }
  // Shelf with books.
  if (X > 0.95 && X < 1.6) {
    if (Y > 0.55 && Y < 0.58) return {0.25f, 0.15f, 0.08f};
    if (Y > 0.34 && Y <= 0.55) {
      static const Rgb palette[] = {{0.6f, 0.08f, 0.06f},  {0.08f, 0.45f, 0.12f},
                                    {0.06f, 0.12f, 0.55f}, {0.7f, 0.6f, 0.08f},
                                    {0.7f, 0.65f, 0.5f},   {0.35f, 0.1f, 0.45f}};
      double x = 0.96;
      for (int i = 0; i < 40 && x < 1.59; ++i) {
        const double w = 0.025 + 0.02 * hash01(i);
        if (X < x + w) {
          const double top = 0.55 - (0.12 + 0.08 * hash01(i + 100));
          if (Y < top || X > x + w - 0.003) break;  // above the book, or the gap
          Rgb b = palette[int(hash01(i + 200) * 6) % 6];
          const double rel = (Y - top) / (0.55 - top);
          if (rel > 0.15 && rel < 0.22) b = {b.r * 0.3f + 0.5f, b.g * 0.3f + 0.45f, 0.2f};
          if (rel > 0.3 && rel < 0.7 && std::fabs(X - (x + w / 2)) < w * 0.3 &&
              int(Y * 900) % 3 == 0) {
            b = {b.r * 0.4f, b.g * 0.4f, b.b * 0.4f};  // lettering
          }
          return b;
        }
        x += w;
      }
    }
  }
  // Resolution chart: bars of rising frequency above, a checkerboard below.
  if (X > 0.15 && X < 0.65 && Y > 0.45 && Y < 0.78) {
    if (Y < 0.615) {
      const double t = (X - 0.15) / 0.5;
      const double f = 30 + 370 * t * t;
      const double v = std::sin(2 * M_PI * f * X) > 0 ? 0.8 : 0.05;
      return {float(v), float(v), float(v)};
    }
    const bool odd = (int(X / 0.02) + int(Y / 0.02)) % 2;
    return odd ? Rgb{0.8f, 0.8f, 0.78f} : Rgb{0.04f, 0.04f, 0.05f};
  }
  // Red ball, lit from the upper left.
  {
    const double dx = X - 0.82, dy = Y - 0.86, r = 0.09;
    if (dx * dx + dy * dy < r * r) {
      const double nx = dx / r, ny = dy / r, nz = std::sqrt(std::max(0.0, 1 - nx * nx - ny * ny));
      const double shade = 0.25 + 0.75 * std::max(0.0, (-0.5 * nx - 0.6 * ny + 0.62 * nz));
      return {float(0.75 * shade), float(0.09 * shade), float(0.07 * shade)};
    }
  }
  // Wooden floor.
  if (Y > 0.8) {
    const double line = std::fmod(X + 10, 0.12);
    if (line < 0.004) return {0.05f, 0.03f, 0.02f};
    const double grain = 0.85 + 0.15 * std::sin(Y * 900 + 8 * std::sin(X * 40));
    return {float(0.32 * grain), float(0.19 * grain), float(0.1 * grain)};
  }
  return c;
}

float luminance(const Rgb& c) {
  return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
}

std::uint8_t clampByte(float v) {
  return std::uint8_t(v <= 0 ? 0 : (v >= 255 ? 255 : int(v + 0.5f)));
}

}  // namespace

struct SimulatedSensor::Scene {
  int width = 0, height = 0, margin = 0, fullWidth = 0;
  int chromaWidth = 0, chromaHeight = 0, chromaFullWidth = 0;
  std::vector<float> luma;   // fullWidth x height
  std::vector<float> rgb;    // chromaFullWidth x chromaHeight x 3
  std::vector<float> torch;  // chromaWidth x chromaHeight, fixed to the frame
};

SimulatedSensor::SimulatedSensor(SensorSpec spec, std::uint64_t seed, double sceneLight)
    : spec_(std::move(spec)),
      seed_(seed ^ spec_.seedSalt),
      sceneLight_(sceneLight > 0 ? sceneLight : 1.0),
      gaussian_(kGaussianSize) {
  std::uint64_t s = seed_ + 0x5eed;
  for (int i = 0; i < kGaussianSize; i += 2) {
    const double u1 = (double(splitmix(s) >> 11) + 1) / double(1ull << 53);
    const double u2 = double(splitmix(s) >> 11) / double(1ull << 53);
    const double r = std::sqrt(-2 * std::log(u1));
    gaussian_[i] = float(r * std::cos(2 * M_PI * u2));
    gaussian_[i + 1] = float(r * std::sin(2 * M_PI * u2));
  }
}

SimulatedSensor::~SimulatedSensor() = default;

std::shared_ptr<const SimulatedSensor::Scene> SimulatedSensor::sceneFor(int width,
                                                                        int height) const {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : scenes_) {
      if (s->width == width && s->height == height) return s;
    }
  }
  auto scene = buildScene(width, height);
  std::lock_guard lock(mutex_);
  scenes_.insert(scenes_.begin(), scene);
  if (scenes_.size() > 2) scenes_.pop_back();  // the live size and the photo size
  return scene;
}

std::shared_ptr<const SimulatedSensor::Scene> SimulatedSensor::buildScene(int width,
                                                                          int height) const {
  auto scene = std::make_shared<Scene>();
  scene->width = width;
  scene->height = height;
  scene->margin = std::max(2, (width / 8) & ~1);
  scene->fullWidth = width + scene->margin;
  scene->chromaWidth = (width + 1) / 2;
  scene->chromaHeight = (height + 1) / 2;
  scene->chromaFullWidth = scene->chromaWidth + scene->margin / 2;
  const int fw = scene->fullWidth;
  scene->luma.assign(std::size_t(fw) * height, 0.f);
  std::vector<Rgb> full(std::size_t(fw) * height);
  const double h = height;
  for (int y = 0; y < height; ++y) {
    const double Y = (y + 0.5) / h;
    for (int x = 0; x < fw; ++x) {
      const double X = (x + 0.5 - fw / 2.0) / h + 1.0;
      const Rgb c = sceneRadiance(X, Y);
      full[std::size_t(y) * fw + x] = c;
      scene->luma[std::size_t(y) * fw + x] = luminance(c);
    }
  }
  const int cw = scene->chromaWidth, ch = scene->chromaHeight, cfw = scene->chromaFullWidth;
  scene->rgb.assign(std::size_t(cfw) * ch * 3, 0.f);
  scene->torch.assign(std::size_t(cw) * ch, 0.f);
  for (int cy = 0; cy < ch; ++cy) {
    for (int cx = 0; cx < cfw; ++cx) {
      float sum[3] = {0, 0, 0};
      int n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const int x = 2 * cx + dx, y = 2 * cy + dy;
          if (x >= fw || y >= height) continue;
          const Rgb& c = full[std::size_t(y) * fw + x];
          sum[0] += c.r;
          sum[1] += c.g;
          sum[2] += c.b;
          ++n;
        }
      }
      float* out = &scene->rgb[(std::size_t(cy) * cfw + cx) * 3];
      for (int i = 0; i < 3; ++i) out[i] = n ? sum[i] / n : 0.f;
    }
    for (int cx = 0; cx < cw; ++cx) {
      const double dx = (2 * cx + 1 - width / 2.0) / h, dy = (2 * cy + 1 - height / 2.0) / h;
      scene->torch[std::size_t(cy) * cw + cx] =
          float(kTorchStrength * std::exp(-(dx * dx + dy * dy) / (2 * 0.35 * 0.35)));
    }
  }
  return scene;
}

void SimulatedSensor::render(MediaPixelBuffer& out, double sceneTime,
                             const SensorExposure& exposure, std::uint64_t frameIndex) const {
  const int width = out.width(), height = out.height();
  if (out.format() == PixelFormatType::BGRA32) {
    // Render bi-planar, then convert (BT.601 full range).
    auto planar = MediaPixelBuffer::make(width, height, PixelFormatType::BiPlanar420FullRange);
    if (!planar) return;
    render(*planar, sceneTime, exposure, frameIndex);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* yr = planar->baseAddressOfPlane(0) + y * planar->bytesPerRowOfPlane(0);
      const std::uint8_t* cr =
          planar->baseAddressOfPlane(1) + (y / 2) * planar->bytesPerRowOfPlane(1);
      std::uint8_t* o = out.baseAddress() + y * out.bytesPerRow();
      for (int x = 0; x < width; ++x) {
        const float Y = yr[x], cb = cr[(x / 2) * 2] - 128.f, crv = cr[(x / 2) * 2 + 1] - 128.f;
        o[4 * x + 0] = clampByte(Y + 1.765f * cb);
        o[4 * x + 1] = clampByte(Y - 0.343f * cb - 0.711f * crv);
        o[4 * x + 2] = clampByte(Y + 1.4f * crv);
        o[4 * x + 3] = 255;
      }
    }
    out.attachments()[kYCbCrMatrixKey] = kYCbCrMatrixITU_R_601_4;
    return;
  }

  const auto scene = sceneFor(width, height);
  const Tables& lut = tables();
  const bool full = out.isFullRange();
  const std::uint8_t* lumaLut = full ? lut.full.data() : lut.video.data();

  // The slow pan: back and forth across the margin, once every 40 seconds.
  const double phase = std::fmod(std::fabs(sceneTime) / 20.0, 2.0);
  const double tri = phase < 1 ? phase : 2 - phase;
  const int offset = int(tri * scene->margin) & ~1;

  const double duration = std::max(0.0, exposure.duration);
  const float k = float(spec_.photonFlux * duration);  // electrons per unit luminance
  const float toIndex =
      float((exposure.iso / 100.0) / spec_.fullScaleAt100 * (kLutSize - 1));  // electrons -> lut
  const float read2 = float(spec_.readNoise * spec_.readNoise);
  const float light = float(sceneLight_);

  std::uint64_t s = seed_ ^ (frameIndex * 0xD1B54A32D192ED03ull);
  NoiseSource noise(gaussian_.data(), splitmix(s));

  auto toLut = [&](float electrons, float noiseScale, float read) {
    const float n = electrons + std::sqrt(electrons + read) * noiseScale * noise.next();
    const float idx = n * toIndex;
    return idx <= 0 ? 0 : (idx >= kLutSize - 1 ? kLutSize - 1 : int(idx));
  };

  // Luma.
  std::uint8_t* yBase = out.baseAddressOfPlane(0);
  const std::size_t yBpr = out.bytesPerRowOfPlane(0);
  for (int y = 0; y < height; ++y) {
    const float* src = scene->luma.data() + std::size_t(y) * scene->fullWidth + offset;
    std::uint8_t* dst = yBase + y * yBpr;
    if (exposure.torch) {
      const float* t = scene->torch.data() + std::size_t(y / 2) * scene->chromaWidth;
      for (int x = 0; x < width; ++x) {
        dst[x] = lumaLut[toLut(src[x] * (light + t[x >> 1]) * k, 1.f, read2)];
      }
    } else {
      const float kl = k * light;
      for (int x = 0; x < width; ++x) dst[x] = lumaLut[toLut(src[x] * kl, 1.f, read2)];
    }
  }

  // Chroma: a 2x2 block gathers four pixels' light, so its noise is half as strong.
  std::uint8_t* cBase = out.baseAddressOfPlane(1);
  const std::size_t cBpr = out.bytesPerRowOfPlane(1);
  const float cScale = full ? 255.f : 224.f;
  const float blockRead = 4 * read2;
  for (int cy = 0; cy < scene->chromaHeight; ++cy) {
    const float* src =
        scene->rgb.data() + (std::size_t(cy) * scene->chromaFullWidth + offset / 2) * 3;
    const float* t = scene->torch.data() + std::size_t(cy) * scene->chromaWidth;
    std::uint8_t* dst = cBase + cy * cBpr;
    for (int cx = 0; cx < scene->chromaWidth; ++cx) {
      const float kk = 4 * k * (light + (exposure.torch ? t[cx] : 0.f));
      float e[3];
      for (int i = 0; i < 3; ++i) {
        // Four pixels' electrons, brought back to one pixel's level by the quarter.
        const float electrons = src[3 * cx + i] * kk;
        const float n = electrons + std::sqrt(electrons + blockRead) * noise.next();
        const float idx = n * toIndex * 0.25f;
        e[i] = lut.gamma[idx <= 0 ? 0 : (idx >= kLutSize - 1 ? kLutSize - 1 : int(idx))];
      }
      const float yy = 0.299f * e[0] + 0.587f * e[1] + 0.114f * e[2];
      dst[2 * cx] = clampByte(128.f + cScale * (e[2] - yy) / 1.772f);
      dst[2 * cx + 1] = clampByte(128.f + cScale * (e[0] - yy) / 1.402f);
    }
  }
  out.attachments()[kYCbCrMatrixKey] = kYCbCrMatrixITU_R_601_4;
}

double SimulatedSensor::meteredLuminance(bool torch) const {
  // Centre-weighted metering of the frame (a 16:9 frame at the middle of the pan).
  static const std::pair<double, double> means = [] {
    double sum = 0, sumTorch = 0;
    const int nx = 96, ny = 54;
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const double X = 1.0 + ((i + 0.5) / nx - 0.5) * 16.0 / 9.0, Y = (j + 0.5) / ny;
        const double l = luminance(sceneRadiance(X, Y));
        const double dx = (X - 1.0), dy = Y - 0.5;
        sum += l;
        sumTorch += l * kTorchStrength * std::exp(-(dx * dx + dy * dy) / (2 * 0.35 * 0.35));
      }
    }
    return std::pair{sum / (nx * ny), sumTorch / (nx * ny)};
  }();
  return means.first * sceneLight_ + (torch ? means.second : 0.0);
}

double SimulatedSensor::linearLevel(double l, const SensorExposure& exposure) const {
  return l * spec_.photonFlux * exposure.duration * (exposure.iso / 100.0) / spec_.fullScaleAt100;
}

SensorExposure SimulatedSensor::autoExposureTarget(bool torch, double maxVideoDuration) const {
  const double metered = std::max(1e-9, meteredLuminance(torch));
  // duration x ISO that brings the metered level to mid grey
  const double product =
      kAutoExposureTarget * spec_.fullScaleAt100 * 100 / (metered * spec_.photonFlux);
  const double minDuration = spec_.minExposureDuration.seconds();
  const double maxDuration = std::min(maxVideoDuration, spec_.maxExposureDuration.seconds());
  SensorExposure e;
  e.torch = torch;
  e.duration = std::clamp(product / spec_.minISO, minDuration, maxDuration);
  e.iso = float(std::clamp(product / e.duration, double(spec_.minISO), double(spec_.maxISO)));
  return e;
}

}  // namespace platform
