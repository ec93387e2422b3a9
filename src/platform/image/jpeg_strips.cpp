/*
 * Encodes an RGBA picture as one baseline JPEG by compressing horizontal bands in parallel and
 * splicing their entropy-coded data with restart markers. encodeInStrips sizes bands in whole MCU
 * rows and has ConcurrentQueue run encodeStrip for every band index with one shared Job. It then
 * uses layoutOf to find each band's frame height, scan header and scan data, and checks that all
 * headers agree once the full height is written into them. Finally it writes one header with a DRI
 * segment, then each band's data separated by RST markers. Any failure along the way returns an
 * empty string.
 */
#include "platform/image/jpeg_strips.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/dispatch.h"

namespace platform::jpeg {

namespace {

// Below this many pixels the threads cost more than they save.
constexpr std::int64_t kMinPixelsToSplit = 512 * 512;
// Bands per thread: a second one keeps both threads busy when one of them joins late.
constexpr int kStripsPerThread = 2;

struct TjDeleter {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};

// One band as a complete JPEG. ok stays false when the handle or the compression failed, and the
// join then gives up.
struct Strip {
  std::string bytes;
  bool ok = false;
};

// Shared read-only by every encodeStrip call, and each call writes only its own element of strips.
// rowsPerStrip counts pixel rows and is a whole number of MCU rows.
struct Job {
  const std::uint8_t* rgba;
  int width;
  int height;
  int bytesPerRow;
  int subsampling;
  int quality;
  int rowsPerStrip;
  std::vector<Strip>* strips;
};

// The index selects rows index × rowsPerStrip onward, and the last band may be shorter. Each call
// makes its own compressor handle.
void encodeStrip(void* context, int index) {
  const Job& job = *static_cast<const Job*>(context);
  Strip& strip = (*job.strips)[std::size_t(index)];
  const int top = index * job.rowsPerStrip;
  const int rows = std::min(job.rowsPerStrip, job.height - top);
  std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
  if (!handle) return;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), job.rgba + std::size_t(top) * std::size_t(job.bytesPerRow),
                  job.width, job.bytesPerRow, rows, TJPF_RGBA, &out, &size, job.subsampling,
                  job.quality, 0) == 0) {
    strip.bytes.assign(reinterpret_cast<const char*>(out), size);
    strip.ok = true;
  }
  // out was allocated by TurboJPEG and is freed with tjFree after its bytes are copied.
  tjFree(out);
}

unsigned byteAt(const std::string& s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Where a band's parts lie: its header up to and including the start of scan, then the
// entropy-coded data up to the end-of-image marker.
struct Layout {
  std::size_t heightAt = 0;      // the frame header's two height bytes
  std::size_t scanHeaderAt = 0;  // the SOS marker
  std::size_t dataAt = 0;        // first byte after the SOS segment
  std::size_t dataEnd = 0;       // the EOI marker
};

// Walks the marker segments after SOI up to SOS. It needs SOI first and EOI as the last two bytes,
// and each segment must start with 0xFF and fit in the buffer. Frames other than SOF0 (C4 is DHT
// and CC is DAC) and any DRI segment give nullopt.
std::optional<Layout> layoutOf(const std::string& jpeg) {
  const std::size_t n = jpeg.size();
  if (n < 4 || byteAt(jpeg, 0) != 0xFF || byteAt(jpeg, 1) != 0xD8) return std::nullopt;
  if (byteAt(jpeg, n - 2) != 0xFF || byteAt(jpeg, n - 1) != 0xD9) return std::nullopt;
  Layout layout;
  bool haveFrame = false;
  std::size_t pos = 2;
  while (pos + 4 <= n) {
    if (byteAt(jpeg, pos) != 0xFF) return std::nullopt;
    const unsigned marker = byteAt(jpeg, pos + 1);
    // The segment length is big-endian and counts its own two bytes but not the marker, so the
    // next marker sits at pos + 2 + length.
    const std::size_t length = byteAt(jpeg, pos + 2) << 8 | byteAt(jpeg, pos + 3);
    if (length < 2 || pos + 2 + length > n) return std::nullopt;
    // Only a baseline, single-scan picture without restarts can be joined.
    if (marker == 0xDD || (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC))
      return std::nullopt;
    if (marker == 0xC0) {
      if (length < 8) return std::nullopt;
      // SOF0 holds marker (2), length (2) and precision (1), then the height, hence pos + 5. A
      // length of at least 8 keeps the height and width bytes inside the segment.
      layout.heightAt = pos + 5;
      haveFrame = true;
    } else if (marker == 0xDA) {
      layout.scanHeaderAt = pos;
      layout.dataAt = pos + 2 + length;
      // Everything between the SOS segment and the trailing EOI is taken as scan data.
      layout.dataEnd = n - 2;
      if (!haveFrame || layout.dataAt > layout.dataEnd) return std::nullopt;
      return layout;
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

// Writes the height big-endian; the caller keeps the height at or below 65535.
void setHeight(std::string& header, std::size_t at, int height) {
  header[at] = static_cast<char>(height >> 8 & 0xFF);
  header[at + 1] = static_cast<char>(height & 0xFF);
}

}  // namespace

std::string encodeInStrips(const std::uint8_t* rgba, int width, int height, int bytesPerRow,
                           int subsampling, int quality, unsigned threads) {
  // The frame header stores the height in 16 bits, so taller pictures are refused.
  if (threads < 2 || !rgba || width <= 0 || height <= 0 || height > 65535 ||
      std::int64_t(width) * height < kMinPixelsToSplit)
    return {};
  if (subsampling < 0 || subsampling >= TJ_NUMSAMP) return {};
  const int mcuWidth = tjMCUWidth[subsampling];
  const int mcuHeight = tjMCUHeight[subsampling];
  // Take 4000×3000 with 4:2:0 subsampling (16×16 MCUs): 250 MCUs per row and 188 MCU rows. With 4
  // threads wanted is 8, giving 24 MCU rows per band, 8 bands and a restart interval of 250 × 24 =
  // 6000.
  const int mcusPerRow = (width + mcuWidth - 1) / mcuWidth;
  const int mcuRows = (height + mcuHeight - 1) / mcuHeight;
  const int wanted = std::min<int>(mcuRows, int(threads) * kStripsPerThread);
  // A restart interval counts MCUs in 16 bits, so the bands may have to be thinner.
  const int maxMcuRowsPerStrip = 65535 / mcusPerRow;
  // A row wider than 65535 MCUs cannot fit one row into an interval.
  if (maxMcuRowsPerStrip < 1) return {};
  const int mcuRowsPerStrip = std::min((mcuRows + wanted - 1) / wanted, maxMcuRowsPerStrip);
  const int stripCount = (mcuRows + mcuRowsPerStrip - 1) / mcuRowsPerStrip;
  // A picture with few MCU rows can round to a single band, which leaves nothing to join.
  if (stripCount < 2) return {};

  std::vector<Strip> strips(static_cast<std::size_t>(stripCount));
  // Every band but the last is whole MCU rows tall, so each band's MCU grid lines up with the
  // joined picture's.
  Job job{rgba,   width, height, bytesPerRow, subsampling, quality, mcuRowsPerStrip * mcuHeight,
          &strips};
  ConcurrentQueue::shared().apply(stripCount, threads, encodeStrip, &job);

  std::vector<Layout> layouts;
  layouts.reserve(strips.size());
  for (const Strip& strip : strips) {
    if (!strip.ok) return {};
    auto layout = layoutOf(strip.bytes);
    if (!layout) return {};
    layouts.push_back(*layout);
  }
  // Every band must carry the same header (tables, sampling, width) but for its height.
  std::string header = strips[0].bytes.substr(0, layouts[0].dataAt);
  // Each band was encoded with its own height. Writing the full height into each copy before
  // comparing leaves the height as the only allowed difference, and the kept header then describes
  // the whole picture.
  setHeight(header, layouts[0].heightAt, height);
  for (std::size_t i = 1; i < strips.size(); ++i) {
    if (layouts[i].dataAt != layouts[0].dataAt || layouts[i].heightAt != layouts[0].heightAt)
      return {};
    std::string other = strips[i].bytes.substr(0, layouts[i].dataAt);
    setHeight(other, layouts[i].heightAt, height);
    if (other != header) return {};
  }

  // The DRI goes before SOS, so a decoder expects a restart after each band's MCU count. The last
  // band may hold fewer MCUs because nothing follows it.
  const unsigned interval = unsigned(mcusPerRow) * unsigned(mcuRowsPerStrip);
  const char restartSegment[] = {'\xFF',
                                 '\xDD',
                                 0,
                                 4,
                                 static_cast<char>(interval >> 8 & 0xFF),
                                 static_cast<char>(interval & 0xFF)};
  // The exact output size: the header, the 6-byte DRI and the final EOI, plus each band's data and
  // 2 bytes for a restart marker (one spare, since the first band has none).
  std::size_t total = header.size() + sizeof restartSegment + 2;
  for (std::size_t i = 0; i < strips.size(); ++i)
    total += layouts[i].dataEnd - layouts[i].dataAt + 2;

  std::string out;
  out.reserve(total);
  out.append(header, 0, layouts[0].scanHeaderAt);
  out.append(restartSegment, sizeof restartSegment);
  out.append(header, layouts[0].scanHeaderAt, std::string::npos);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (i > 0) {
      out.push_back('\xFF');
      // Restart markers cycle RST0 to RST7: the marker before band 1 is FFD0, and the one before
      // band 9 is FFD0 again.
      out.push_back(static_cast<char>(0xD0 + (i - 1) % 8));
    }
    out.append(strips[i].bytes, layouts[i].dataAt, layouts[i].dataEnd - layouts[i].dataAt);
  }
  out.push_back('\xFF');
  out.push_back('\xD9');
  return out;
}

}  // namespace platform::jpeg
