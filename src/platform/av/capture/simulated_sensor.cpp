#include "platform/av/capture/simulated_sensor.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/av/capture/capture_source.h"
#include "platform/av/capture/simulated_sensor_kernels.h"
#include "platform/base/dispatch.h"

namespace platform {

namespace {

constexpr int kLutSize = 16384;
constexpr double kTorchStrength =
    4.0;  // torch light at the frame centre, in units of scene light 1
constexpr double kAutoExposureTarget = 0.18;  // linear mid grey

// Depth of field. Depths are in dioptres (1 / metres), in steps of kDepthStep, so that a pixel's
// depth fits in six bits; a pixel's depth code pairs its own depth with the nearest one within
// the blur's reach, so that a blurred object in front spreads over what lies behind it.
constexpr double kDepthStep = 0.04;
constexpr int kDepthCodes = 64;
// A depth this far from the focused one is wholly blurred; nearer ones partly.
constexpr double kFullBlurDioptres = 0.5;
// The blur's radius (each of two box passes) in units of the upright view's height.
constexpr double kBlurRadius = 0.012;
// The lens follows a new focus depth exponentially with this time constant and stops once within
// kFocusSettled: across the whole room in about a quarter of a second, as a phone's lens does.
constexpr double kFocusTimeConstant = 0.045;
constexpr double kFocusSettled = 0.01;
// A frame is rendered in strips of this many rows (even, so that a strip's chroma rows are its
// own), each with noise generators seeded from the frame's seed and the strip's index: the
// pixels are the same however the strips are shared out among threads.
constexpr int kStripRows = 16;
// The strips are handed out in this many bands per thread: few enough that a band's start costs
// little, enough that a thread busy elsewhere leaves only a small share to the others.
constexpr unsigned kBandsPerThread = 2;
// How far back in time a render may be (a still taken just before the next frame) without being
// taken for a new run of frames.
constexpr double kFocusClockSlack = 0.25;

// The room's depths: the moon and stars far away, the back wall with its lamp and shelf, the
// chart standing in front of it, the ball nearest; the floor runs from the wall towards the
// camera.
// The moving object: a textured box of this side (in units of the upright view's height) whose
// centre crosses the room at this height and speed (about 24 px a frame at 1080p and 30 frames
// a second), coming back in from the left once it has left on the right.
constexpr double kObjectSide = 0.2, kObjectY = 0.62, kObjectSpeed = 24.0 / 1080 * 30;

// Hand shake: each frame the view moves towards the middle by this share of where it is and
// takes a random step; steps this many frames back no longer count.
constexpr double kShakeReturn = 0.15;
constexpr int kShakeMemory = 60;

constexpr double kSkyDepth = 0.04, kWallDepth = 0.32, kShelfDepth = 0.36, kChartDepth = 0.6,
                 kBallDepth = 1.0, kFloorNearDepth = 1.28;

int depthCode(double dioptres) {
  return std::clamp(int(std::lround(dioptres / kDepthStep)), 0, kDepthCodes - 1);
}

double srgbEncode(double v) {
  if (v <= 0) return 0;
  if (v >= 1) return 1;
  return v < 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

struct Tables {
  std::array<float, kLutSize> gamma;  // linear index -> encoded 0..1
  // linear index -> full-range and video-range luma, 32-bit entries for vector lookups
  std::array<std::int32_t, kLutSize> full32, video32;
  Tables() {
    for (int i = 0; i < kLutSize; ++i) {
      const double e = srgbEncode(double(i) / (kLutSize - 1));
      gamma[i] = float(e);
      full32[i] = std::int32_t(std::lround(e * 255));
      video32[i] = std::int32_t(std::lround(16 + e * 219));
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

struct Rgb {
  float r, g, b;
};

double hash01(int n) {
  std::uint64_t x = std::uint64_t(n) * 0x9E3779B97F4A7C15ull + 12345;
  return double(splitmix(x) >> 11) / double(1ull << 53);
}

// Where the room's objects stand. X and Y are in units of the upright view's height, Y from top
// to bottom; the view's centre is at X = 1 and the slow pan moves it a little to either side.
struct Layout {
  double lampX, lampY;
  double windowX0, windowX1, windowY0, windowY1, moonX, moonY;
  double shelfX0, shelfX1, shelfBase;  // the books stand on the board at shelfBase
  double chartX0, chartX1, chartY0, chartY1;
  double ballX, ballY, ballRadius;
  double floorY;
};

// For a wide view: the whole room across about two frame heights.
constexpr Layout kWideLayout{0.45, 0.18, 1.35, 1.75, 0.1,  0.45, 1.64, 0.19, 0.95, 1.6,
                             0.55, 0.15, 0.65, 0.45, 0.78, 0.82, 0.86, 0.09, 0.8};
// For a tall view (the device held upright), about 0.56 frame heights wide: the lamp and the
// window above, the shelf across the middle, the chart and the ball below it, then the floor.
constexpr Layout kTallLayout{0.86, 0.13, 1.0,  1.22, 0.06, 0.30, 1.17, 0.12,  0.78, 1.22,
                             0.50, 0.79, 1.07, 0.58, 0.78, 1.14, 0.86, 0.075, 0.8};

// The room in linear light at scene light 1, and how far away it is (dioptres).
Rgb sceneRadiance(const Layout& L, double X, double Y, double* depth = nullptr) {
  double ignored;
  double& d = depth ? *depth : ignored;
  d = kWallDepth;
  Rgb c{0.10f, 0.09f, 0.08f};  // wall
  // The lamp's glow on the wall.
  {
    const double dx = X - L.lampX, dy = Y - L.lampY, d2 = dx * dx + dy * dy;
    const double g = 0.35 / (1 + 40 * d2);
    c.r += float(1.0 * g);
    c.g += float(0.75 * g);
    c.b += float(0.45 * g);
    if (d2 < 0.03 * 0.03) return {2.9f, 2.7f, 2.1f};  // the lit shade, far brighter than the room
  }
  // Window with the moon.
  if (X > L.windowX0 && X < L.windowX1 && Y > L.windowY0 && Y < L.windowY1) {
    const double midX = (L.windowX0 + L.windowX1) / 2, midY = (L.windowY0 + L.windowY1) / 2;
    d = kWallDepth;
    if (std::fabs(X - midX) < 0.008 || std::fabs(Y - midY) < 0.008 || X < L.windowX0 + 0.01 ||
        X > L.windowX1 - 0.01 || Y < L.windowY0 + 0.01 || Y > L.windowY1 - 0.01) {
      return {0.12f, 0.07f, 0.04f};
    }
    d = kSkyDepth;
    const double dx = X - L.moonX, dy = Y - L.moonY;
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
  if (X > L.shelfX0 && X < L.shelfX1) {
    const double base = L.shelfBase;
    d = kShelfDepth;
    if (Y > base && Y < base + 0.03) return {0.25f, 0.15f, 0.08f};
    if (Y > base - 0.21 && Y <= base) {
      static const Rgb palette[] = {{0.6f, 0.08f, 0.06f},  {0.08f, 0.45f, 0.12f},
                                    {0.06f, 0.12f, 0.55f}, {0.7f, 0.6f, 0.08f},
                                    {0.7f, 0.65f, 0.5f},   {0.35f, 0.1f, 0.45f}};
      double x = L.shelfX0 + 0.01;
      for (int i = 0; i < 40 && x < L.shelfX1 - 0.01; ++i) {
        const double w = 0.025 + 0.02 * hash01(i);
        if (X < x + w) {
          const double top = base - (0.12 + 0.08 * hash01(i + 100));
          if (Y < top || X > x + w - 0.003) {  // above the book, or the gap
            d = kWallDepth;
            break;
          }
          Rgb b = palette[int(hash01(i + 200) * 6) % 6];
          const double rel = (Y - top) / (base - top);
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
  if (X > L.chartX0 && X < L.chartX1 && Y > L.chartY0 && Y < L.chartY1) {
    d = kChartDepth;
    if (Y < (L.chartY0 + L.chartY1) / 2) {
      const double t = (X - L.chartX0) / (L.chartX1 - L.chartX0);
      const double f = 30 + 370 * t * t;
      const double v = std::sin(2 * M_PI * f * X) > 0 ? 0.8 : 0.05;
      return {float(v), float(v), float(v)};
    }
    const bool odd = (int(X / 0.02) + int(Y / 0.02)) % 2;
    return odd ? Rgb{0.8f, 0.8f, 0.78f} : Rgb{0.04f, 0.04f, 0.05f};
  }
  // Red ball, lit from the upper left.
  {
    const double dx = X - L.ballX, dy = Y - L.ballY, r = L.ballRadius;
    if (dx * dx + dy * dy < r * r) {
      d = kBallDepth;
      const double nx = dx / r, ny = dy / r, nz = std::sqrt(std::max(0.0, 1 - nx * nx - ny * ny));
      const double shade = 0.25 + 0.75 * std::max(0.0, (-0.5 * nx - 0.6 * ny + 0.62 * nz));
      return {float(0.75 * shade), float(0.09 * shade), float(0.07 * shade)};
    }
  }
  // Wooden floor.
  if (Y > L.floorY) {
    d = kWallDepth +
        (kFloorNearDepth - kWallDepth) * std::min(1.0, (Y - L.floorY) / (1 - L.floorY));
    const double line = std::fmod(X + 10, 0.12);
    if (line < 0.004) return {0.05f, 0.03f, 0.02f};
    const double grain = 0.85 + 0.15 * std::sin(Y * 900 + 8 * std::sin(X * 40));
    return {float(0.32 * grain), float(0.19 * grain), float(0.1 * grain)};
  }
  d = kWallDepth;
  return c;
}

float luminance(const Rgb& c) {
  return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
}

// The moving object's face at (a, b) of its unit square: a yellow and blue checkerboard crossed
// by a pale diagonal, edges that a smeared merge would show at once.
Rgb objectRadiance(double a, double b) {
  if (std::fabs(a - b) < 0.06) return {0.85f, 0.85f, 0.8f};
  const bool odd = (int(a * 5) + int(b * 5)) % 2;
  return odd ? Rgb{0.7f, 0.55f, 0.15f} : Rgb{0.1f, 0.2f, 0.6f};
}

// Where the object's top left corner is at `sceneTime`, for a view spanning [x0, x1] of the room.
Point objectCorner(double x0, double x1, double sceneTime) {
  const double path = x1 - x0 + kObjectSide;
  const double travelled = std::fmod(std::fabs(sceneTime) * kObjectSpeed, path);
  return {x0 - kObjectSide + travelled, kObjectY - kObjectSide / 2};
}

std::uint8_t clampByte(float v) {
  return std::uint8_t(v <= 0 ? 0 : (v >= 255 ? 255 : int(v + 0.5f)));
}

// Runs fn(first, last) over [0, count) cut into `bands` runs of about equal length, on the shared
// concurrent queue with at most `threads` threads, the calling one among them.
template <class Fn>
void inBands(int count, int bands, unsigned threads, const Fn& fn) {
  if (count <= 0) return;
  struct Work {
    const Fn* fn;
    int count, bands;
  } work{&fn, count, std::clamp(bands, 1, count)};
  ConcurrentQueue::shared().apply(
      work.bands, threads,
      [](void* context, int band) {
        const auto& w = *static_cast<const Work*>(context);
        (*w.fn)(int(std::int64_t(w.count) * band / w.bands),
                int(std::int64_t(w.count) * (band + 1) / w.bands));
      },
      &work);
}

// A box blur of radius r along the rows [first, last) of a w-wide plane. The window is cut at the
// edges and averaged over what it covers.
void boxBlurRows(float* plane, int w, int first, int last, int r, std::vector<float>& line) {
  line.resize(std::size_t(w));
  for (int l = first; l < last; ++l) {
    float* p = plane + std::size_t(l) * w;
    std::copy_n(p, w, line.data());
    double sum = 0;
    int lo = 0, hi = -1;  // the window [lo, hi]
    for (int i = 0; i < w; ++i) {
      while (hi < std::min(w - 1, i + r)) sum += line[std::size_t(++hi)];
      while (lo < i - r) sum -= line[std::size_t(lo++)];
      p[i] = float(sum / (hi - lo + 1));
    }
  }
}

// The same blur down the columns [first, last) of a w x h plane, taken a row at a time so that
// memory is read in order; each column's sum runs as it would down the column alone.
void boxBlurColumns(float* plane, int w, int h, int first, int last, int r,
                    std::vector<float>& copy, std::vector<double>& sums) {
  const std::size_t n = std::size_t(last - first);
  copy.resize(n * h);
  for (int y = 0; y < h; ++y) std::copy_n(plane + std::size_t(y) * w + first, n, &copy[y * n]);
  sums.assign(n, 0.0);
  int lo = 0, hi = -1;
  for (int i = 0; i < h; ++i) {
    while (hi < std::min(h - 1, i + r)) {
      const float* row = &copy[std::size_t(++hi) * n];
      for (std::size_t x = 0; x < n; ++x) sums[x] += row[x];
    }
    while (lo < i - r) {
      const float* row = &copy[std::size_t(lo++) * n];
      for (std::size_t x = 0; x < n; ++x) sums[x] -= row[x];
    }
    const int covered = hi - lo + 1;
    float* out = plane + std::size_t(i) * w + first;
    for (std::size_t x = 0; x < n; ++x) out[x] = float(sums[x] / covered);
  }
}

// Two box passes each way over `planes` w x h planes `planeSize` apart: close to a round blur,
// without the box's hard rim.
void blurPlanes(float* planes, std::size_t planeSize, int count, int w, int h, int r, int bands,
                unsigned threads) {
  for (int pass = 0; pass < 2; ++pass) {
    inBands(h, bands, threads, [&](int first, int last) {
      std::vector<float> line;
      for (int i = 0; i < count; ++i) boxBlurRows(planes + i * planeSize, w, first, last, r, line);
    });
    inBands(w, bands, threads, [&](int first, int last) {
      std::vector<float> copy;
      std::vector<double> sums;
      for (int i = 0; i < count; ++i)
        boxBlurColumns(planes + i * planeSize, w, h, first, last, r, copy, sums);
    });
  }
}

// The largest code within r of each pixel of a w x h plane (a square window).
std::vector<std::uint8_t> nearestWithin(const std::vector<std::uint8_t>& codes, int w, int h, int r,
                                        int bands, unsigned threads) {
  std::vector<std::uint8_t> across(codes.size()), out(codes.size());
  inBands(h, bands, threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const std::uint8_t* row = codes.data() + std::size_t(y) * w;
      for (int x = 0; x < w; ++x) {
        std::uint8_t m = 0;
        for (int i = std::max(0, x - r); i <= std::min(w - 1, x + r); ++i) m = std::max(m, row[i]);
        across[std::size_t(y) * w + x] = m;
      }
    }
  });
  inBands(h, bands, threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      std::uint8_t* m = out.data() + std::size_t(y) * w;  // zero: no code is below it
      for (int j = std::max(0, y - r); j <= std::min(h - 1, y + r); ++j) {
        const std::uint8_t* row = across.data() + std::size_t(j) * w;
        for (int x = 0; x < w; ++x) m[x] = std::max(m[x], row[x]);
      }
    }
  });
  return out;
}

}  // namespace

// A frame's scene, rendered once in the raw frame's own orientation with a margin for the pan
// along the upright view's horizontal: beside the frame when "up" is at the top or bottom,
// below it when "up" is at a side.
struct SimulatedSensor::Scene {
  int width = 0, height = 0;
  SensorUp up = SensorUp::Top;
  int margin = 0;  // pan range in pixels, even
  int border = 0;  // room for the hand shake on every side, even
  int viewFullWidth = 0;
  int fullWidth = 0, fullHeight = 0;
  int chromaWidth = 0, chromaHeight = 0, chromaFullWidth = 0, chromaFullHeight = 0;
  int viewWidth = 0, viewHeight = 0;  // the upright picture's size
  std::vector<float> luma;            // fullWidth x fullHeight
  std::vector<float> rgb;    // red, green and blue planes of chromaFullWidth x chromaFullHeight
  std::vector<float> torch;  // chromaWidth x chromaHeight, fixed to the frame
  // The room out of focus: luma, red, green and blue planes of chromaFullWidth x
  // chromaFullHeight.
  std::vector<float> blurred;
  // Per chroma pixel: its own depth code (low six bits) and the nearest depth code within the
  // blur's reach (the six above).
  std::vector<std::uint16_t> depth;

  // Where the frame starts in the full scene when the view has panned `offset` pixels along
  // the upright horizontal (even offsets keep the chroma aligned).
  std::pair<int, int> origin(int offset) const {
    switch (up) {
      case SensorUp::Top:
        return {border + offset, border};
      case SensorUp::Bottom:
        return {border + margin - offset, border};
      case SensorUp::Left:
        return {border, border + margin - offset};
      case SensorUp::Right:
        return {border, border + offset};
    }
    return {border, border};
  }

  // Where the frame starts at `sceneTime`: the slow pan goes back and forth across the margin,
  // once every 40 seconds; without it the view rests at the middle.
  std::pair<int, int> originAt(double sceneTime, bool pan) const {
    if (!pan) return origin((margin / 2) & ~1);
    const double phase = std::fmod(std::fabs(sceneTime) / 20.0, 2.0);
    const double tri = phase < 1 ? phase : 2 - phase;
    return origin(int(tri * margin) & ~1);
  }

  // The room's coordinates (X, Y in units of the upright view's height) of the scene's pixel
  // (x, y), and back.
  Point toRoom(double x, double y) const {
    double u = x, v = y;
    switch (up) {
      case SensorUp::Top:
        break;
      case SensorUp::Bottom:
        u = fullWidth - 1 - x, v = fullHeight - 1 - y;
        break;
      case SensorUp::Left:
        u = fullHeight - 1 - y, v = x;
        break;
      case SensorUp::Right:
        u = y, v = fullWidth - 1 - x;
        break;
    }
    return {(u - border + 0.5 - viewFullWidth / 2.0) / viewHeight + 1.0,
            (v - border + 0.5) / viewHeight};
  }
  Point fromRoom(double X, double Y) const {
    const double u = (X - 1.0) * viewHeight + viewFullWidth / 2.0 - 0.5 + border;
    const double v = Y * viewHeight - 0.5 + border;
    switch (up) {
      case SensorUp::Top:
        return {u, v};
      case SensorUp::Bottom:
        return {fullWidth - 1 - u, fullHeight - 1 - v};
      case SensorUp::Left:
        return {v, fullHeight - 1 - u};
      case SensorUp::Right:
        return {fullWidth - 1 - v, u};
    }
    return {u, v};
  }

  // The room's span along the upright horizontal, shake room included.
  std::pair<double, double> roomSpan() const {
    const double half = (viewFullWidth / 2.0 + border) / viewHeight;
    return {1.0 - half, 1.0 + half};
  }

  // The moving object's box in the frame starting at `origin`, at `sceneTime`: [x0, x1) x
  // [y0, y1) clipped to the frame, and its corner in the room; empty when out of the frame.
  struct ObjectBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Point corner;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
  };
  ObjectBox objectBox(std::pair<int, int> frameOrigin, double sceneTime) const {
    const auto [spanX0, spanX1] = roomSpan();
    ObjectBox box;
    box.corner = objectCorner(spanX0, spanX1, sceneTime);
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (const double dx : {0.0, kObjectSide}) {
      for (const double dy : {0.0, kObjectSide}) {
        const Point p = fromRoom(box.corner.x + dx, box.corner.y + dy);
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
      }
    }
    box.x0 = std::max(0, int(std::floor(minX)) - frameOrigin.first);
    box.y0 = std::max(0, int(std::floor(minY)) - frameOrigin.second);
    box.x1 = std::min(width, int(std::ceil(maxX)) + 1 - frameOrigin.first);
    box.y1 = std::min(height, int(std::ceil(maxY)) + 1 - frameOrigin.second);
    return box;
  }

  // The depth code of what the frame starting at (originX, originY) shows at `point` of the
  // upright picture.
  int depthCodeAt(Point point, int originX, int originY) const {
    const int u = std::clamp(int(point.x * viewWidth), 0, viewWidth - 1);
    const int v = std::clamp(int(point.y * viewHeight), 0, viewHeight - 1);
    int fx = u, fy = v;  // the raw frame's pixel that shows upright (u, v)
    switch (up) {
      case SensorUp::Top:
        break;
      case SensorUp::Bottom:
        fx = width - 1 - u, fy = height - 1 - v;
        break;
      case SensorUp::Left:
        fx = v, fy = height - 1 - u;
        break;
      case SensorUp::Right:
        fx = width - 1 - v, fy = u;
        break;
    }
    return depth[std::size_t((fy + originY) / 2) * chromaFullWidth + (fx + originX) / 2] &
           (kDepthCodes - 1);
  }
};

SensorUp sensorUpFor(CaptureDevicePosition position, DeviceOrientation orientation) {
  const bool front = position == CaptureDevicePosition::Front;
  switch (orientation) {
    case DeviceOrientation::PortraitUpsideDown:
      return SensorUp::Right;
    case DeviceOrientation::LandscapeLeft:
      return front ? SensorUp::Bottom : SensorUp::Top;
    case DeviceOrientation::LandscapeRight:
      return front ? SensorUp::Top : SensorUp::Bottom;
    default:
      return SensorUp::Left;
  }
}

SimulatedSensor::SimulatedSensor(SensorTraits traits, std::uint64_t seed, double sceneLight,
                                 SimulationOptions options)
    : traits_(std::move(traits)),
      seed_(seed ^ traits_.seedSalt),
      sceneLight_(sceneLight > 0 ? sceneLight : 1.0),
      options_(options) {
  options_.shakePixels = std::clamp(options_.shakePixels, 0.0, 64.0);
}

SimulatedSensor::~SimulatedSensor() = default;

std::shared_ptr<const SimulatedSensor::Scene> SimulatedSensor::sceneFor(int width, int height,
                                                                        SensorUp up) const {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : scenes_) {
      if (s->width == width && s->height == height && s->up == up) return s;
    }
  }
  auto scene = buildScene(width, height, up);
  std::lock_guard lock(mutex_);
  scenes_.insert(scenes_.begin(), scene);
  // The live size and the photo size, each in the pose just left and the one now held.
  if (scenes_.size() > 4) scenes_.pop_back();
  return scene;
}

std::shared_ptr<const SimulatedSensor::Scene> SimulatedSensor::buildScene(int width, int height,
                                                                          SensorUp up) const {
  auto scene = std::make_shared<Scene>();
  scene->width = width;
  scene->height = height;
  scene->up = up;
  const bool sideways = up == SensorUp::Left || up == SensorUp::Right;
  // The upright view: what the picture shows once the camera has turned the frame.
  const int viewWidth = sideways ? height : width, viewHeight = sideways ? width : height;
  const Layout& layout = viewWidth < viewHeight ? kTallLayout : kWideLayout;
  const int margin = std::max(2, (viewWidth / 8) & ~1);
  // A random walk that returns by kShakeReturn a frame wanders about 1 / sqrt(2 * return) steps
  // from the middle; four times that is room enough.
  const int border =
      options_.shakePixels > 0
          ? (int(std::ceil(options_.shakePixels * 4 / std::sqrt(2 * kShakeReturn))) + 2) & ~1
          : 0;
  scene->margin = margin;
  scene->border = border;
  scene->fullWidth = width + (sideways ? 0 : margin) + 2 * border;
  scene->fullHeight = height + (sideways ? margin : 0) + 2 * border;
  const int fw = scene->fullWidth, fh = scene->fullHeight;
  const int viewFullWidth = viewWidth + margin;
  scene->viewFullWidth = viewFullWidth;
  scene->viewWidth = viewWidth;
  scene->viewHeight = viewHeight;

  scene->chromaWidth = (width + 1) / 2;
  scene->chromaHeight = (height + 1) / 2;
  scene->chromaFullWidth = (fw + 1) / 2;
  scene->chromaFullHeight = (fh + 1) / 2;
  const int cw = scene->chromaWidth, ch = scene->chromaHeight;
  const int cfw = scene->chromaFullWidth, cfh = scene->chromaFullHeight;
  const std::size_t plane = std::size_t(cfw) * cfh;
  scene->luma.resize(std::size_t(fw) * fh);
  scene->rgb.resize(plane * 3);
  scene->blurred.assign(plane * 4 + sensor::kNoiseLanes, 0.f);  // padded for vector reads
  std::vector<std::uint8_t> chromaCodes(plane);
  const unsigned threads = threadCount();
  // Rows cost unequally (the room's objects), so more bands than threads even out the share.
  const int bands = int(4 * threads);

  // The room at full resolution, two rows at a time for the chroma block that gathers them.
  const double vh = viewHeight;
  inBands(cfh, bands, threads, [&](int first, int last) {
    std::vector<Rgb> colours(std::size_t(2) * fw);
    std::vector<std::uint8_t> codes(std::size_t(2) * fw);
    for (int cy = first; cy < last; ++cy) {
      const int rows = std::min(2, fh - 2 * cy);
      for (int dy = 0; dy < rows; ++dy) {
        const int y = 2 * cy + dy;
        for (int x = 0; x < fw; ++x) {
          const Point room = scene->toRoom(x, y);
          double depth = 0;
          const Rgb c = sceneRadiance(layout, room.x, room.y, &depth);
          colours[std::size_t(dy) * fw + x] = c;
          codes[std::size_t(dy) * fw + x] = std::uint8_t(depthCode(depth));
          scene->luma[std::size_t(y) * fw + x] = luminance(c);
        }
      }
      for (int cx = 0; cx < cfw; ++cx) {
        float sum[3] = {0, 0, 0}, lumaSum = 0;
        std::uint8_t nearest = 0;  // a block at an edge counts as the nearer side's
        int n = 0;
        for (int dy = 0; dy < rows; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const int x = 2 * cx + dx;
            if (x >= fw) continue;
            const Rgb& c = colours[std::size_t(dy) * fw + x];
            sum[0] += c.r;
            sum[1] += c.g;
            sum[2] += c.b;
            lumaSum += scene->luma[std::size_t(2 * cy + dy) * fw + x];
            nearest = std::max(nearest, codes[std::size_t(dy) * fw + x]);
            ++n;
          }
        }
        const std::size_t at = std::size_t(cy) * cfw + cx;
        for (int i = 0; i < 3; ++i) scene->rgb[i * plane + at] = n ? sum[i] / n : 0.f;
        scene->blurred[at] = n ? lumaSum / n : 0.f;
        chromaCodes[at] = nearest;
      }
    }
  });
  std::copy(scene->rgb.begin(), scene->rgb.end(), scene->blurred.begin() + std::ptrdiff_t(plane));
  const int radius = std::max(1, int(std::lround(kBlurRadius * vh / 2)));  // in chroma pixels
  blurPlanes(scene->blurred.data(), plane, 4, cfw, cfh, radius, bands, threads);
  // The two box passes reach twice their radius.
  const auto nearest = nearestWithin(chromaCodes, cfw, cfh, 2 * radius, bands, threads);
  scene->depth.resize(plane);
  for (std::size_t i = 0; i < plane; ++i)
    scene->depth[i] = std::uint16_t(chromaCodes[i] | (nearest[i] << 6));
  // The torch's round spot at the frame's centre, sized by the upright view's height.
  scene->torch.resize(std::size_t(cw) * ch);
  inBands(ch, bands, threads, [&](int first, int last) {
    for (int cy = first; cy < last; ++cy) {
      for (int cx = 0; cx < cw; ++cx) {
        const double dx = (2 * cx + 1 - width / 2.0) / vh, dy = (2 * cy + 1 - height / 2.0) / vh;
        scene->torch[std::size_t(cy) * cw + cx] =
            float(kTorchStrength * std::exp(-(dx * dx + dy * dy) / (2 * 0.35 * 0.35)));
      }
    }
  });
  return scene;
}

void SimulatedSensor::render(MediaPixelBuffer& out, double sceneTime,
                             const SensorExposure& exposure, std::uint64_t frameIndex,
                             SensorUp up) const {
  const int width = out.width(), height = out.height();
  if (out.format() == PixelFormatType::BGRA32) {
    // Render bi-planar, then convert (BT.601 full range).
    auto planar = MediaPixelBuffer::make(width, height, PixelFormatType::BiPlanar420FullRange);
    if (!planar) return;
    render(*planar, sceneTime, exposure, frameIndex, up);
    const unsigned threads = threadCount();
    inBands(height, int(kBandsPerThread * threads), threads, [&](int first, int last) {
      for (int y = first; y < last; ++y) {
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
    });
    out.attachments()[kYCbCrMatrixKey] = kYCbCrMatrixITU_R_601_4;
    setFrameUp(out, up);
    return;
  }

  const auto scene = sceneFor(width, height, up);
  const Tables& lut = tables();
  const bool full = out.isFullRange();

  // Plain variables rather than a structured binding: the row lambdas below capture them.
  const auto origin = frameOrigin(*scene, sceneTime, frameIndex);
  const int originX = origin.first, originY = origin.second;
  const auto object =
      options_.movingObject ? scene->objectBox(origin, sceneTime) : Scene::ObjectBox{};
  // The object's face at the scene's pixel (x, y), or nothing there.
  const auto objectAt = [&](double x, double y) -> std::optional<Rgb> {
    const Point room = scene->toRoom(x, y);
    const double a = (room.x - object.corner.x) / kObjectSide,
                 b = (room.y - object.corner.y) / kObjectSide;
    if (a < 0 || a >= 1 || b < 0 || b >= 1) return std::nullopt;
    return objectRadiance(a, b);
  };

  // The lens turns towards the depth under the focus point, as this frame shows it.
  const int cfw = scene->chromaFullWidth;
  const int focusCode = scene->depthCodeAt(exposure.focus, originX, originY);
  const double lens = moveLens(focusCode * kDepthStep, sceneTime);
  // Each depth's share of the blurred room; a pixel takes the larger of its own depth's and that
  // of the nearer depth reaching over it.
  const sensor::FocusShare share{float(kDepthStep), float(lens), float(1 / kFullBlurDioptres)};
  const auto depthRow = [&](int chromaRow) {
    return scene->depth.data() + std::size_t(chromaRow) * cfw + originX / 2;
  };
  const std::size_t plane = std::size_t(cfw) * scene->chromaFullHeight;
  const auto blurredRow = [&](int p, int chromaRow) {
    return scene->blurred.data() + p * plane + std::size_t(chromaRow) * cfw + originX / 2;
  };

  const double duration = std::max(0.0, exposure.duration);
  const float k = float(traits_.photonFlux * duration);  // electrons per unit luminance
  const float toIndex =
      float((exposure.iso / 100.0) / traits_.fullScaleAt100 * (kLutSize - 1));  // electrons -> lut
  const float read2 = float(traits_.readNoise * traits_.readNoise);
  const float light = float(sceneLight_);
  std::uint64_t s = seed_ ^ (frameIndex * 0xD1B54A32D192ED03ull);
  const std::uint64_t frameSeed = splitmix(s);

  std::uint8_t* yBase = out.baseAddressOfPlane(0);
  const std::size_t yBpr = out.bytesPerRowOfPlane(0);
  const sensor::Exposure lumaExposure{k * light, read2, toIndex, kLutSize, options_.noise};
  const std::int32_t* lumaTable = full ? lut.full32.data() : lut.video32.data();
  // Chroma: a 2x2 block gathers four pixels' light, so its noise is half as strong; its four
  // pixels' electrons are brought back to one pixel's level by the quarter.
  std::uint8_t* cBase = out.baseAddressOfPlane(1);
  const std::size_t cBpr = out.bytesPerRowOfPlane(1);
  const float cScale = full ? 255.f : 224.f;
  const sensor::Exposure chromaExposure{4 * k * light, 4 * read2, toIndex * 0.25f, kLutSize,
                                        options_.noise};
  const int cw = scene->chromaWidth;

  // The scene's luma row y as this frame shows it: out of focus where the lens says, the
  // moving object over it. Uses `weights` (a row of focus weights) and `lumaRow` as room.
  const auto lumaRowAt = [&](int y, std::vector<float>& weights, std::vector<float>& lumaRow,
                             int& weightsRow, bool& blurs) {
    const float* src = scene->luma.data() + std::size_t(y + originY) * scene->fullWidth + originX;
    const int chromaRow = (y + originY) / 2;
    if (chromaRow != weightsRow) {  // two luma rows share a row of weights
      weightsRow = chromaRow;
      blurs = sensor::focusWeights(depthRow(chromaRow), share, cw, weights.data());
    }
    if (blurs) {
      sensor::blendRowHalf(src, blurredRow(0, chromaRow), weights.data(), width, lumaRow.data());
      src = lumaRow.data();
    }
    if (!object.empty() && y >= object.y0 && y < object.y1) {  // the object, in focus
      if (src != lumaRow.data()) {
        std::copy_n(src, width, lumaRow.data());
        src = lumaRow.data();
      }
      for (int x = object.x0; x < object.x1; ++x) {
        if (const auto c = objectAt(x + originX, y + originY)) lumaRow[x] = luminance(*c);
      }
    }
    return src;
  };
  // The red, green and blue rows of chroma row cy, the same way.
  struct ColourRows {
    const float *r, *g, *b;
  };
  const auto colourRowsAt = [&](int cy, std::vector<float>& weights,
                                std::vector<float>& colourRows) {
    const int chromaRow = cy + originY / 2;
    const float* src = scene->rgb.data() + std::size_t(chromaRow) * cfw + originX / 2;
    const float *r = src, *g = src + plane, *b = src + 2 * plane;
    if (sensor::focusWeights(depthRow(chromaRow), share, cw, weights.data())) {
      float* rows = colourRows.data();
      for (int i = 0; i < 3; ++i) {
        sensor::blendRow(src + i * plane, blurredRow(1 + i, chromaRow), weights.data(), cw,
                         rows + i * cw);
      }
      r = rows, g = rows + cw, b = rows + 2 * cw;
    }
    if (!object.empty() && 2 * cy + 1 >= object.y0 && 2 * cy < object.y1) {
      // Each chroma pixel gathers its four pixels, the object's where it covers them.
      float* rows = colourRows.data();
      if (r != rows) {
        std::copy_n(r, cw, rows), std::copy_n(g, cw, rows + cw), std::copy_n(b, cw, rows + 2 * cw);
        r = rows, g = rows + cw, b = rows + 2 * cw;
      }
      for (int cx = object.x0 / 2; cx < std::min(cw, (object.x1 + 1) / 2); ++cx) {
        Rgb sum{0, 0, 0};
        bool any = false;
        for (int i = 0; i < 4; ++i) {
          const auto c = objectAt(2 * cx + (i & 1) + originX, 2 * cy + (i >> 1) + originY);
          const Rgb v = c ? *c : Rgb{rows[cx], rows[cw + cx], rows[2 * cw + cx]};
          any = any || c;
          sum = {sum.r + v.r / 4, sum.g + v.g / 4, sum.b + v.b / 4};
        }
        if (any) rows[cx] = sum.r, rows[cw + cx] = sum.g, rows[2 * cw + cx] = sum.b;
      }
    }
    return ColourRows{r, g, b};
  };
  const auto torchRowAt = [&](int y, std::vector<float>& torchRow) -> const float* {
    if (!exposure.torch) return nullptr;  // the torch is kept at chroma resolution
    const float* t = scene->torch.data() + std::size_t(y / 2) * cw;
    for (int x = 0; x < width; ++x) torchRow[x] = t[x >> 1];
    return torchRow.data();
  };
  const unsigned threads = threadCount();
  const int strips = (height + kStripRows - 1) / kStripRows;

  if (out.format() == PixelFormatType::LinearRGB16) {
    // Linear RGB at full resolution: each pixel's colour is its chroma block's, brought to the
    // pixel's own luminance, so that fine detail stays; each channel counts its own electrons.
    const sensor::Exposure linear{k * light, read2,
                                  float((exposure.iso / 100.0) / traits_.fullScaleAt100), 0,
                                  options_.noise};
    const float black = float(kLinearBlackLevel), span = float(kLinearWhiteLevel - black);
    std::uint8_t* base = out.baseAddress();
    const std::size_t bpr = out.bytesPerRow();
    inBands(strips, int(kBandsPerThread * threads), threads, [&](int firstStrip, int lastStrip) {
      thread_local std::vector<float> weights, colourWeights, torchRow, lumaRow, colourRows,
          channels, exposed;
      weights.resize(std::size_t(cw) + sensor::kNoiseLanes);
      colourWeights.resize(std::size_t(cw) + sensor::kNoiseLanes);
      torchRow.resize(std::size_t(width));
      lumaRow.resize(std::size_t(width));
      colourRows.resize(std::size_t(cw) * 3);
      channels.resize(std::size_t(width) * 3);
      exposed.resize(std::size_t(width));
      for (int strip = firstStrip; strip < lastStrip; ++strip) {
        // Drawn apart from the encoded frames' noise.
        std::uint64_t stripSeed =
            frameSeed ^ (std::uint64_t(strip) * 0x9E6C63D0676A9A99ull) ^ 0x6C696E656172ull;
        sensor::NoiseState noise(splitmix(stripSeed));
        int weightsRow = -1;
        bool blurs = false;
        const int y0 = strip * kStripRows, y1 = std::min(height, y0 + kStripRows);
        for (int y = y0; y < y1; ++y) {
          const float* l = lumaRowAt(y, weights, lumaRow, weightsRow, blurs);
          const ColourRows c = colourRowsAt(y / 2, colourWeights, colourRows);
          float* rgb[3] = {channels.data(), channels.data() + width, channels.data() + 2 * width};
          for (int x = 0; x < width; ++x) {
            const int cx = x >> 1;
            const float lc = luminance(Rgb{c.r[cx], c.g[cx], c.b[cx]});
            if (lc > 1e-5f) {
              const float ratio = l[x] / lc;
              rgb[0][x] = c.r[cx] * ratio, rgb[1][x] = c.g[cx] * ratio, rgb[2][x] = c.b[cx] * ratio;
            } else {
              rgb[0][x] = rgb[1][x] = rgb[2][x] = l[x];
            }
          }
          const float* t = torchRowAt(y, torchRow);
          auto* o = reinterpret_cast<std::uint16_t*>(base + std::size_t(y) * bpr);
          for (int i = 0; i < 3; ++i) {
            sensor::exposeLinear(rgb[i], t, k, width, linear, noise, exposed.data());
            for (int x = 0; x < width; ++x) {
              const float v = black + exposed[x] * span;
              o[3 * x + i] = std::uint16_t(v <= 0 ? 0 : (v >= 65535 ? 65535 : int(v + 0.5f)));
            }
          }
        }
      }
    });
    out.attachments()[kBlackLevelKey] = std::to_string(kLinearBlackLevel);
    out.attachments()[kWhiteLevelKey] = std::to_string(kLinearWhiteLevel);
    setFrameUp(out, up);
    return;
  }

  // The strips of a band, one after the other: each strip's luma rows, then its chroma rows.
  const auto renderStrips = [&](int firstStrip, int lastStrip) {
    // Rows of one band at a time; a thread keeps its rows from frame to frame.
    thread_local std::vector<float> weights, torchRow, lumaRow, colourRows;
    // Padded: the luma blend reads a vector past the row's end.
    weights.resize(std::size_t(cw) + sensor::kNoiseLanes);
    torchRow.resize(std::size_t(width));
    lumaRow.resize(std::size_t(width));
    colourRows.resize(std::size_t(cw) * 3);
    for (int strip = firstStrip; strip < lastStrip; ++strip) {
      std::uint64_t stripSeed = frameSeed ^ (std::uint64_t(strip) * 0x9E6C63D0676A9A99ull);
      sensor::NoiseState noise(splitmix(stripSeed));

      int weightsRow = -1;
      bool blurs = false;
      const int y0 = strip * kStripRows, y1 = std::min(height, y0 + kStripRows);
      for (int y = y0; y < y1; ++y) {
        const float* src = lumaRowAt(y, weights, lumaRow, weightsRow, blurs);
        sensor::exposeLuma(src, torchRowAt(y, torchRow), k, width, lumaExposure, lumaTable, noise,
                           yBase + y * yBpr);
      }

      const int cy1 = std::min(scene->chromaHeight, (y0 + kStripRows) / 2);
      for (int cy = y0 / 2; cy < cy1; ++cy) {
        const ColourRows c = colourRowsAt(cy, weights, colourRows);
        const float* t = scene->torch.data() + std::size_t(cy) * cw;
        sensor::exposeChroma(c.r, c.g, c.b, exposure.torch ? t : nullptr, 4 * k, cw, chromaExposure,
                             lut.gamma.data(), cScale, noise, cBase + cy * cBpr);
      }
    }
  };
  inBands(strips, int(kBandsPerThread * threads), threads, renderStrips);
  out.attachments()[kYCbCrMatrixKey] = kYCbCrMatrixITU_R_601_4;
  setFrameUp(out, up);
}

unsigned SimulatedSensor::threadCount() const {
  const unsigned limit = threadLimit_;
  return limit ? limit : threadLimitFromEnvironment();
}

double SimulatedSensor::moveLens(double target, double time) const {
  std::lock_guard lock(mutex_);
  if (!lens_) {  // the first frame finds its focus at once
    lens_ = Lens{time, target};
    return target;
  }
  const double dt = time - lens_->time;
  if (dt > 0) {
    lens_->dioptres += (target - lens_->dioptres) * (1 - std::exp(-dt / kFocusTimeConstant));
    if (std::fabs(target - lens_->dioptres) < kFocusSettled) lens_->dioptres = target;
    lens_->time = time;
  } else if (dt < -kFocusClockSlack) {
    lens_->time = time;  // a new run of frames: the lens goes on from where it is
  }
  return lens_->dioptres;
}

double SimulatedSensor::depthAt(int width, int height, SensorUp up, double sceneTime,
                                Point point) const {
  const auto scene = sceneFor(width, height, up);
  const auto [originX, originY] = scene->originAt(sceneTime, options_.pan);
  return scene->depthCodeAt(point, originX, originY) * kDepthStep;
}

std::pair<int, int> SimulatedSensor::shakeAt(std::uint64_t frameIndex, int border) const {
  if (options_.shakePixels <= 0 || border <= 0) return {0, 0};
  // A walk that drifts back to the middle, so that it stays within the border; each frame's step
  // comes from the seed and the frame's index alone, so any frame can be rendered again.
  double x = 0, y = 0;
  const std::uint64_t first = frameIndex > kShakeMemory ? frameIndex - kShakeMemory : 0;
  for (std::uint64_t i = first; i <= frameIndex; ++i) {
    std::uint64_t h = seed_ ^ (i * 0xA0761D6478BD642Full) ^ 0x5ba4e4f1ull;
    const double a = double(splitmix(h) >> 11) / double(1ull << 53);
    const double b = double(splitmix(h) >> 11) / double(1ull << 53);
    // A step of about shakePixels in a random direction.
    const double angle = 2 * M_PI * a, length = options_.shakePixels * (0.5 + b);
    x = (1 - kShakeReturn) * x + length * std::cos(angle);
    y = (1 - kShakeReturn) * y + length * std::sin(angle);
  }
  const auto even = [&](double v) {
    return std::clamp(int(std::lround(v / 2)) * 2, -border, border);
  };
  return {even(x), even(y)};
}

std::pair<int, int> SimulatedSensor::frameOrigin(const Scene& scene, double sceneTime,
                                                 std::uint64_t frameIndex) const {
  auto origin = scene.originAt(sceneTime, options_.pan);
  const auto [dx, dy] = shakeAt(frameIndex, scene.border);
  return {origin.first + dx, origin.second + dy};
}

std::optional<Rect> SimulatedSensor::movingObjectBox(int width, int height, SensorUp up,
                                                     double sceneTime,
                                                     std::uint64_t frameIndex) const {
  if (!options_.movingObject || width <= 0 || height <= 0) return std::nullopt;
  const auto scene = sceneFor(width, height, up);
  const auto box = scene->objectBox(frameOrigin(*scene, sceneTime, frameIndex), sceneTime);
  if (box.empty()) return std::nullopt;
  return Rect::make(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
}

NoiseModel SimulatedSensor::noiseModel(const SensorExposure& exposure) const {
  NoiseModel model;
  model.fullScaleElectrons = traits_.fullScaleAt100 * 100.0 / std::max(1.0f, exposure.iso);
  model.readNoiseElectrons = traits_.readNoise;
  return model;
}

std::optional<double> SimulatedSensor::focusDioptres() const {
  std::lock_guard lock(mutex_);
  if (!lens_) return std::nullopt;
  return lens_->dioptres;
}

double SimulatedSensor::meteredLuminance(bool torch) const {
  // Centre-weighted metering of the frame (a 16:9 frame at the middle of the pan).
  static const std::pair<double, double> means = [] {
    double sum = 0, sumTorch = 0;
    const int nx = 96, ny = 54;
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const double X = 1.0 + ((i + 0.5) / nx - 0.5) * 16.0 / 9.0, Y = (j + 0.5) / ny;
        const double l = luminance(sceneRadiance(kWideLayout, X, Y));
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
  return l * traits_.photonFlux * exposure.duration * (exposure.iso / 100.0) /
         traits_.fullScaleAt100;
}

SensorExposure SimulatedSensor::autoExposureTarget(bool torch, double maxVideoDuration) const {
  const double metered = std::max(1e-9, meteredLuminance(torch));
  // duration x ISO that brings the metered level to mid grey
  const double product =
      kAutoExposureTarget * traits_.fullScaleAt100 * 100 / (metered * traits_.photonFlux);
  const double minDuration = traits_.minExposureDuration.seconds();
  const double maxDuration = std::min(maxVideoDuration, traits_.maxExposureDuration.seconds());
  SensorExposure e;
  e.torch = torch;
  e.duration = std::clamp(product / traits_.minISO, minDuration, maxDuration);
  e.iso = float(std::clamp(product / e.duration, double(traits_.minISO), double(traits_.maxISO)));
  return e;
}

}  // namespace platform
