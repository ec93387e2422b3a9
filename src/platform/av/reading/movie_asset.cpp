#include "platform/av/reading/movie_asset.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/av/frames/frame_pixels.h"
#include "platform/av/reading/box_header.h"
#include "platform/base/files.h"
#include "platform/base/log.h"

namespace platform {

namespace {

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// The axis-aligned part of a display matrix: each of the four entries -1, 0 or 1.
struct Turn {
  int a = 1, b = 0, c = 0, d = 1;
  bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
};

// Reads the display matrix (16.16 fixed point, row-major [a b u; c d v; x y w], mapping a
// stored position (p, q) to (a*p + c*q, b*p + d*q)). Anything but quarter turns and mirrors is
// left out: the frame is then shown as stored.
Turn turnFromDisplayMatrix(const int32_t* matrix, const std::string& path) {
  const double a = matrix[0] / 65536.0, b = matrix[1] / 65536.0;
  const double c = matrix[3] / 65536.0, d = matrix[4] / 65536.0;
  const double sx = std::hypot(a, b), sy = std::hypot(c, d);
  if (sx == 0 || sy == 0) return {};
  Turn turn{static_cast<int>(std::lround(a / sx)), static_cast<int>(std::lround(b / sx)),
            static_cast<int>(std::lround(c / sy)), static_cast<int>(std::lround(d / sy))};
  const bool axisAligned =
      (std::abs(turn.a) == 1 && turn.b == 0 && turn.c == 0 && std::abs(turn.d) == 1) ||
      (turn.a == 0 && std::abs(turn.b) == 1 && std::abs(turn.c) == 1 && turn.d == 0);
  const double angle = std::atan2(b, a) * 180.0 / M_PI;
  if (!axisAligned || std::fabs(std::remainder(angle, 90.0)) > 1.0) {
    log("movie %@ has a display matrix that is no quarter turn; frames are shown as stored", path);
    return {};
  }
  return turn;
}

// Far more than any one buffer a movie's reading needs (a 4K frame is 12 MB), far less than a
// phone's memory.
constexpr std::size_t kLargestAllocation = std::size_t(256) << 20;

// Each sample of a movie takes at least a byte of its file: the samples a kind of table claims
// in all, summed over the file, stay within the file's length. A table of sizes with one size
// for all samples is let through up to a generous multiple (old QuickTime sound counts its
// samples in sound frames, several to a byte).
constexpr std::uint64_t kFramesPerByte = 64;

struct SampleClaims {
  std::uint64_t inFragments = 0;  // the fragments' sample runs (trun)
  std::uint64_t ofOneSize = 0;    // sample-size tables with one size for all (stsz)
};

// Walks the boxes in [begin, end), down into the containers that hold sample tables.
void claimedSamples(int fd, std::uint64_t begin, std::uint64_t end, int depth,
                    SampleClaims& claims) {
  static constexpr const char* kContainers[] = {"moov", "trak", "mdia", "minf",
                                                "stbl", "moof", "traf"};
  for (std::uint64_t offset = begin; offset + 8 <= end;) {
    const auto header = readBoxHeader(fd, offset, end);
    if (!header || !header->fits) return;  // FFmpeg stops here too
    const std::uint64_t length = header->length;
    const std::string type(header->type.begin(), header->type.end());
    const std::uint64_t body = offset + header->headerLength;
    unsigned char fields[12];
    auto readFields = [&](std::uint64_t count) {
      return body + count <= offset + length &&
             ::pread(fd, fields, count, static_cast<off_t>(body)) == static_cast<ssize_t>(count);
    };
    if (type == "trun" && readFields(8)) {
      claims.inFragments += readBigEndian(fields + 4, 4);
    } else if (type == "stsz" && readFields(12)) {
      // With a size per sample the table itself is as long as its claim; FFmpeg checks that.
      if (readBigEndian(fields + 4, 4) != 0) claims.ofOneSize += readBigEndian(fields + 8, 4);
    } else if (depth < 8 && std::find(std::begin(kContainers), std::end(kContainers), type) !=
                                std::end(kContainers)) {
      claimedSamples(fd, body, offset + length, depth + 1, claims);
    }
    offset += length;
  }
}

}  // namespace

Result<void> checkMovieTables(int fd) {
  static std::once_flag capped;
  std::call_once(capped, [] { av_max_alloc(kLargestAllocation); });
  struct stat info;
  if (::fstat(fd, &info) != 0) return Error{"movie", errno, std::strerror(errno)};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  SampleClaims claims;
  claimedSamples(fd, 0, size, 0, claims);
  if (claims.inFragments > size)
    return Error{"movie", EFBIG,
                 "its fragments claim " + std::to_string(claims.inFragments) +
                     " samples, more than its " + std::to_string(size) + " bytes can hold"};
  if (claims.ofOneSize > size * kFramesPerByte)
    return Error{"movie", EFBIG,
                 "its sample tables claim " + std::to_string(claims.ofOneSize) +
                     " samples, more than its " + std::to_string(size) + " bytes can hold"};
  return {};
}

struct MovieAsset::State {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  int streamIndex = -1;
  Turn turn;
};

MovieAsset::MovieAsset(std::unique_ptr<State> state, std::string path)
    : state_(std::move(state)), path_(std::move(path)) {}

MovieAsset::~MovieAsset() = default;

Result<std::unique_ptr<MovieAsset>> MovieAsset::open(const std::string& path) {
  auto fail = [&](int code, const std::string& why) -> Error {
    log("cannot read movie %@: %@", path, why);
    return Error{"movie", code, why};
  };
  auto state = std::make_unique<State>();
  // Only local files, and only the QuickTime family (.m4v, .mov, .mp4): a picture or anything
  // else that FFmpeg could also open is not a movie of the library, and a path that looks like
  // a URL or one of FFmpeg's pseudo protocols must not reach beyond the file system.
  const AVInputFormat* quickTime = av_find_input_format("mov");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // A named pipe or device under a movie's name would hold FFmpeg in open(): it gets only a
  // regular file, checked through a descriptor that it then reads by its /proc name.
  Result<int> file = openRegularFile(path);
  if (!file) {
    av_dict_free(&options);
    return fail(file.error().code, file.error().message);
  }
  const int fd = *file;
  if (Result<void> tables = checkMovieTables(fd); !tables) {
    ::close(fd);
    av_dict_free(&options);
    return fail(tables.error().code, tables.error().message);
  }
  AVFormatContext* format = nullptr;
  const std::string url = "file:" + pathOfDescriptor(fd, path);
  const int opened = avformat_open_input(&format, url.c_str(), quickTime, &options);
  ::close(fd);
  av_dict_free(&options);
  if (opened < 0) return fail(AVUNERROR(opened), averror(opened));
  state->format.reset(format);
  if (int rc = avformat_find_stream_info(format, nullptr); rc < 0)
    return fail(AVUNERROR(rc), averror(rc));

  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return fail(ENOENT, "no video track that can be decoded");
  AVStream* stream = format->streams[index];
  if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0)
    return fail(EINVAL, "the video track has no frame size");

  state->codec.reset(avcodec_alloc_context3(decoder));
  if (!state->codec) return fail(ENOMEM, "out of memory");
  if (int rc = avcodec_parameters_to_context(state->codec.get(), stream->codecpar); rc < 0)
    return fail(AVUNERROR(rc), averror(rc));
  // One frame is wanted; the machine's cores are better left to the live pipeline.
  state->codec->thread_count = 1;
  if (int rc = avcodec_open2(state->codec.get(), decoder, nullptr); rc < 0)
    return fail(AVUNERROR(rc), averror(rc));
  state->streamIndex = index;

  size_t sideSize = 0;
  const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &sideSize);
  if (side && sideSize >= 9 * sizeof(int32_t)) {
    int32_t matrix[9];
    std::memcpy(matrix, side, sizeof matrix);
    state->turn = turnFromDisplayMatrix(matrix, path);
  }
  return std::unique_ptr<MovieAsset>(new MovieAsset(std::move(state), path));
}

MediaTime MovieAsset::duration() const {
  const AVFormatContext* format = state_->format.get();
  if (format->duration != AV_NOPTS_VALUE && format->duration >= 0)
    return MediaTime::make(format->duration, AV_TIME_BASE);
  const AVStream* stream = format->streams[state_->streamIndex];
  if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0 && stream->time_base.num > 0) {
    const int64_t micros = av_rescale_q(stream->duration, stream->time_base, AV_TIME_BASE_Q);
    return MediaTime::make(micros, AV_TIME_BASE);
  }
  return MediaTime::invalid();
}

Size MovieAsset::naturalSize() const {
  const AVCodecParameters* parameters = state_->format->streams[state_->streamIndex]->codecpar;
  return {double(parameters->width), double(parameters->height)};
}

AffineTransform MovieAsset::preferredTransform() const {
  const Turn& t = state_->turn;
  return {double(t.a), double(t.b), double(t.c), double(t.d), 0, 0};
}

namespace {

// Converts a decoded frame to RGBA and applies the turn.
ImagePtr uprightImage(const AVFrame* frame, const Turn& turn, std::string& why) {
  FrameConverter converter;
  std::vector<uint8_t> stored;
  if (auto converted = converter.toPackedRgba(*frame, stored); !converted) {
    why = converted.error().message;
    return nullptr;
  }
  const int w = frame->width, h = frame->height;
  if (turn.isIdentity()) return Image::make(w, h, std::move(stored));

  // Stored pixel (x, y) goes to (a*x + c*y, b*x + d*y), shifted back into the picture.
  const int outW = turn.a != 0 ? w : h;
  const int outH = turn.a != 0 ? h : w;
  const int minX = std::min(0, turn.a * (w - 1)) + std::min(0, turn.c * (h - 1));
  const int minY = std::min(0, turn.b * (w - 1)) + std::min(0, turn.d * (h - 1));
  std::vector<uint8_t> turned(stored.size());
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = stored.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      const int ox = turn.a * x + turn.c * y - minX;
      const int oy = turn.b * x + turn.d * y - minY;
      std::memcpy(turned.data() + (static_cast<size_t>(oy) * outW + ox) * 4, src + x * 4, 4);
    }
  }
  return Image::make(outW, outH, std::move(turned));
}

}  // namespace

Result<ImagePtr> MovieAsset::copyImageAtTime(MediaTime time) {
  auto fail = [&](int code, const std::string& why) -> Error {
    log("cannot take a frame at %@ from movie %@: %@", time, path_, why);
    return Error{"movie", code, why};
  };
  if (!time.isNumeric()) return fail(EINVAL, "the time is not a number");
  AVFormatContext* format = state_->format.get();
  AVCodecContext* codec = state_->codec.get();
  AVStream* stream = format->streams[state_->streamIndex];

  const double seconds = std::max(0.0, time.seconds());
  int64_t target = av_rescale_q(static_cast<int64_t>(std::llround(seconds * AV_TIME_BASE)),
                                AV_TIME_BASE_Q, stream->time_base);
  if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  FramePtr decoded(av_frame_alloc());
  FramePtr best(av_frame_alloc());
  if (!packet || !decoded || !best) return fail(ENOMEM, "out of memory");
  bool haveBest = false;
  std::string decodeError;
  int decodeCode = EINVAL;
  int trackPackets = 0;  // of the video track, read by the last pass

  // Decodes forward from where the reader stands to the first frame past the target, keeping
  // the last one at or before it (or the first one after it, when none came before).
  auto decodeForward = [&] {
    avcodec_flush_buffers(codec);
    trackPackets = 0;
    bool done = false;
    auto receive = [&]() {
      while (!done) {
        const int rc = avcodec_receive_frame(codec, decoded.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) {
          decodeError = averror(rc);
          decodeCode = AVUNERROR(rc);
          return;
        }
        const int64_t pts = decoded->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && pts > target && haveBest) {
          done = true;  // the frame before this one is shown at the target
        } else {
          av_frame_unref(best.get());
          av_frame_move_ref(best.get(), decoded.get());
          haveBest = true;
          if (pts != AV_NOPTS_VALUE && pts >= target) done = true;
        }
        av_frame_unref(decoded.get());
      }
    };
    bool endOfFile = false;
    while (!done && !endOfFile) {
      const int rc = av_read_frame(format, packet.get());
      if (rc < 0) {
        endOfFile = true;
        avcodec_send_packet(codec, nullptr);  // drain what the decoder holds back
      } else {
        if (packet->stream_index == state_->streamIndex) {
          ++trackPackets;
          const int sent = avcodec_send_packet(codec, packet.get());
          if (sent < 0 && sent != AVERROR(EAGAIN)) {
            decodeError = averror(sent);
            decodeCode = AVUNERROR(sent);
          }
        }
        av_packet_unref(packet.get());
      }
      receive();
    }
  };

  // From the key frame at or before the target.
  const int64_t first = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  if (av_seek_frame(format, state_->streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(format, state_->streamIndex, first, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  decodeForward();
  const int64_t bestPts = haveBest ? best->best_effort_timestamp : AV_NOPTS_VALUE;
  if (!haveBest || (bestPts != AV_NOPTS_VALUE && bestPts > target && target > first)) {
    // Nothing decoded from there, or only frames after the target: the packet taken for a key
    // frame was none (a movie cut, or one that begins with frames that depend on a missing
    // one). From the very first packet on the decoder finds what can be shown, if anything.
    haveBest = false;
    if (avformat_seek_file(format, state_->streamIndex, INT64_MIN, first, first, AVSEEK_FLAG_ANY) >=
            0 ||
        av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0)
      decodeForward();
    haveBest = haveBest || bestPts != AV_NOPTS_VALUE;
  }
  if (!haveBest) {
    // A recording stopped before its first picture came has a video track without frames.
    if (trackPackets == 0)
      return fail(ENODATA, "the movie holds no picture: its video track is empty");
    return fail(decodeCode, decodeError.empty() ? std::string("none of its frames can be decoded")
                                                : decodeError);
  }

  std::string why;
  ImagePtr image = uprightImage(best.get(), state_->turn, why);
  if (!image) return fail(EINVAL, why);
  return image;
}

Result<ImagePtr> copyMovieFrame(const std::string& path, MediaTime time) {
  Result<std::unique_ptr<MovieAsset>> asset = MovieAsset::open(path);
  if (!asset) return asset.error();
  return (*asset)->copyImageAtTime(time);
}

}  // namespace platform
