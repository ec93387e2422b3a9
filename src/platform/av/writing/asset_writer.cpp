#include "platform/av/writing/asset_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/av/frames/frame_pixels.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"

namespace platform {

namespace {

constexpr AVRational kVideoTimeBase{1, 90000};
// Frame times are placed on a grid of 1/120 s (in the video time base). FFmpeg's readers guess
// a video track's frame rate from the frames they read first and retime the frames to that rate,
// so no two frames may fall on one tick of the guess. With more than fifteen gaps they take the
// greatest common divisor of the gaps from the fourth on; with fewer the lowest standard rate
// that all the frames' times fit; with one or none the average rate of what they read. They stop
// reading after five seconds of any track, so slow or late pictures may leave them only a few.
// Hence the first five packets are always one grid step apart: a picture is shown again one step
// after its own time until the next one comes (which changes nothing on the screen), and the
// sound waits to be written until those five are (see kLeadPackets). The guess is then the grid
// whatever comes later. Moving a frame by at most 4 ms to the grid is not visible; a picture
// whose grid point the picture before it already holds is left out (it would last no time).
constexpr std::int64_t kFrameGrid = kVideoTimeBase.den / 120;
constexpr AVRational kEncoderTimeBase{1, 120};
constexpr int kLeadPackets = 5;
// Sound held back for the first pictures is written anyway once there is this much of it (the
// camera may never deliver one); FFmpeg's guess needs only the first five seconds.
constexpr std::int64_t kMaxHeldSound = 60 * kVideoTimeBase.den;
// How long the last frame is shown when nothing else tells (no sound after it, no frame before).
constexpr std::int64_t kDefaultFrameDuration = kVideoTimeBase.den / 30;
// How many converted samples of one input may wait for the encoder. For video a quarter of a
// second at 30 fps: a movie's first picture is encoded up to five times (see settleFrameGrid),
// and a shorter queue lost the frames that came meanwhile. Larger for audio (a buffer is a few
// milliseconds of sound).
constexpr int kVideoQueueLength = 8;
constexpr int kAudioQueueLength = 48;
// Audio time stamps that drift further than this from the samples counted so far are taken as
// a gap (filled with silence) or an overlap (cut).
constexpr double kAudioSlack = 0.05;

std::string ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Encoded frame sizes must be even: H.264 in 4:2:0 halves both dimensions for the colour planes.
int evenSize(int pixels) {
  return std::max(2, pixels - (pixels % 2));
}

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

}  // namespace

std::string PcmAudioBuffer::description() const {
  char text[128];
  std::snprintf(text, sizeof text, "%d frames at %d Hz, %d ch, %s", frameCount(), sampleRate,
                channels, presentationTime.description().c_str());
  return text;
}

const char* describe(AssetWriterStatus status) {
  switch (status) {
    case AssetWriterStatus::Unknown:
      return "unknown";
    case AssetWriterStatus::Writing:
      return "writing";
    case AssetWriterStatus::Completed:
      return "completed";
    case AssetWriterStatus::Failed:
      return "failed";
    case AssetWriterStatus::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// ---- The shared state of one writer: file, encoders and the encoder thread.

class AssetWriterCore {
 public:
  struct Track {
    MediaType type = MediaType::Video;
    bool realTime = false;
    AVStream* stream = nullptr;
    AVCodecContext* encoder = nullptr;
    int pending = 0;  // converted samples waiting for the encoder thread
    int queueLength = 1;
    bool finished = false;
    // Video: the last queued time as given (to refuse repeats) and as placed on the grid, and
    // the last forced key frame.
    std::int64_t lastQueuedTime = std::numeric_limits<std::int64_t>::min();
    std::int64_t lastQueuedPts = std::numeric_limits<std::int64_t>::min();
    std::int64_t lastKeyPts = std::numeric_limits<std::int64_t>::min();
    // Video: the pictures handed to the encoder so far and the last one's time; while the first
    // packets are being spaced one grid step apart, the last picture itself.
    int sentPictures = 0;
    std::int64_t lastSentPts = 0;
    FramePtr lastPicture;
    int writtenPackets = 0;
    // Video: the encoded frame that waits for the next one, whose time says how long it lasts.
    AVPacket* held = nullptr;
    bool wroteFrame = false;
    std::int64_t lastDuration = 0;
    // Audio: conversion to the encoder's format and the samples not yet encoded.
    SwrContext* resampler = nullptr;
    int inRate = 0;
    int inChannels = 0;
    AVAudioFifo* fifo = nullptr;
    bool audioStarted = false;
    std::int64_t nextPts = 0;
    double expectedEnd = 0;  // seconds after the session start
  };
  struct Job {
    enum Kind { Video, Audio, Finish } kind = Video;
    int track = 0;
    FramePtr frame;
    bool afterSessionStart = false;  // video: the frame's own time is after the session's start
    PcmAudioBuffer audio;
  };

  explicit AssetWriterCore(std::string path) : path_(std::move(path)) {}
  ~AssetWriterCore() { release(); }

  // -- called by the writer, before writing starts
  bool start(const std::vector<std::shared_ptr<AssetWriterInput>>& inputs, double fragmentSeconds);
  void startSession(const MediaTime& time);
  void finish(std::function<void()> handler);
  void cancel();
  void joinThread() {
    if (thread_.joinable()) thread_.join();
  }
  // Finishes the file unless that is already under way, and waits for the encoder thread.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      if (!finishing_) {
        finishing_ = true;
        Job job;
        job.kind = Job::Finish;
        jobs_.push_back(std::move(job));
        wake_.notify_one();
      }
    }
    joinThread();
  }

  // -- appends, from any thread
  bool appendVideo(int track, const PixelBufferRef& pixels, const MediaTime& time);
  bool appendAudio(int track, const PcmAudioBuffer& buffer);
  bool isReady(int track) const;
  void markFinished(int track);

  AssetWriterStatus status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::optional<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void fail(AssetWriterErrorCode code, const std::string& message);  // mutex held
  void failFromEncoder(AssetWriterErrorCode code, const std::string& message);
  bool openVideo(Track& track, const AssetWriterInput& input);
  bool openAudio(Track& track, const AssetWriterInput& input);
  void serve();
  bool encodeVideo(Track& track, FramePtr frame, bool afterSessionStart);
  bool sendPicture(Track& track, FramePtr frame);
  // Among the first packets, repeats the last picture one grid step after it until the next
  // packet, at `pts`, is one step away.
  bool settleFrameGrid(Track& track, std::int64_t pts);
  bool sendBlackPicture(Track& track);
  // Writes the sound held back for the first pictures.
  bool releaseHeldSound();
  bool encodeAudio(Track& track, const PcmAudioBuffer& buffer);
  bool drainFifo(Track& track, bool final);
  bool send(Track& track, AVFrame* frame);
  bool writePacket(AVPacket* packet);
  // Hands the buffered bytes to the file; false (and the writer failed) when they cannot go.
  bool flushToFile();
  // Writes the held last frame, shown until `end` (in the video time base).
  bool writeLastFrame(Track& track, std::int64_t end);
  void finalize();
  void release();
  void removeMovieFile();

  const std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the encoder thread waits for jobs
  std::condition_variable room_;  // appenders wait for room in a queue
  AssetWriterStatus status_ = AssetWriterStatus::Unknown;
  std::optional<Error> error_;
  bool finishing_ = false;
  bool stop_ = false;
  bool sessionStarted_ = false;
  MediaTime sessionStart_;
  std::vector<Track> tracks_;
  std::deque<Job> jobs_;
  std::function<void()> handler_;
  std::thread thread_;

  // Encoder-thread state (and start/cancel while no thread runs).
  AVFormatContext* format_ = nullptr;
  bool wrotePacket_ = false;
  std::int64_t keyInterval_ = kVideoTimeBase.den;  // in the video time base
  bool encodeFailed_ = false;
  // The sound encoder's priming (AAC: 1024 samples) comes before the recording's first sound;
  // a fragmented movie has no edit list to hide it, so the pictures wait for it too. In the
  // video time base; set before the encoder thread starts.
  std::int64_t mediaDelay_ = 0;
  // How much of the file holds complete fragments (after the last successful flush).
  std::int64_t completeBytes_ = 0;
  // Encoded sound waiting for the video track's first packets, so that FFmpeg's readers find
  // them among the first fragments; the sound would otherwise fill those alone while the
  // camera starts, or while the second picture is slow to come.
  bool holdSound_ = false;
  std::deque<AVPacket*> heldSound_;

  // Pixel conversion, serialised so that frames are queued in the order of their times.
  std::mutex convertMutex_;
  FrameConverter converter_;
};

void AssetWriterCore::fail(AssetWriterErrorCode code, const std::string& message) {
  if (!error_) error_ = Error{kAssetWriterErrorDomain, code, message};
  status_ = AssetWriterStatus::Failed;
  room_.notify_all();
}

void AssetWriterCore::failFromEncoder(AssetWriterErrorCode code, const std::string& message) {
  log("Asset writer failed: %@", message);
  std::lock_guard lock(mutex_);
  encodeFailed_ = true;
  fail(code, message);
}

bool AssetWriterCore::openVideo(Track& track, const AssetWriterInput& input) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) {
    fail(kAssetWriterEncoderUnavailable, "no H.264 encoder");
    return false;
  }
  track.encoder = avcodec_alloc_context3(codec);
  AVCodecContext* enc = track.encoder;
  enc->width = evenSize(input.videoSettings().width);
  enc->height = evenSize(input.videoSettings().height);
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // The encoder counts in grid steps, and x264 writes that clock into the stream's timing
  // information. FFmpeg's readers fall back on it for the rate when they stop reading before
  // they have seen enough frames (a long movie with few pictures); without it they fall back on
  // the average rate, whose ticks may be seconds long and hold several pictures.
  enc->time_base = kEncoderTimeBase;
  enc->framerate = AVRational{30, 1};  // a hint for rate control; times come with each frame
  enc->gop_size = 600;                 // key frames are forced once a fragment interval instead
  enc->max_b_frames = 0;
  enc->thread_count = 2;
  // At most a phone's rate, about 0.27 bits a pixel at 30 pictures a second (17 Mbit/s at
  // 1080p), over a one-second buffer. A dark picture's noise would otherwise take every bit the
  // quality target allows it, and the encoder's time to code them, for detail nobody sees.
  const std::int64_t maxRate = std::llround(0.27 * enc->width * enc->height * 30);
  enc->rc_max_rate = maxRate;
  enc->rc_buffer_size = int(std::min<std::int64_t>(maxRate, INT32_MAX));
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  // Live video: no look-ahead and no reordering, so a frame leaves the encoder at once. The
  // superfast preset leaves the processor to the camera and the filters (a tenth of a core less
  // than veryfast for a 750x1334 recording); the rate cap, not the preset, sets the file's size.
  av_dict_set(&options, "preset", "superfast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  // zerolatency also makes x264 take the frames as constant-rate and write the rate hint into
  // the stream as a fixed frame rate; the frames come at a variable rate with their own times.
  av_dict_set(&options, "x264-params", "force-cfr=0", 0);
  const int result = avcodec_open2(enc, codec, &options);
  av_dict_free(&options);
  if (result < 0) {
    fail(kAssetWriterEncoderUnavailable, "cannot open the H.264 encoder: " + ffmpegError(result));
    return false;
  }
  track.stream = avformat_new_stream(format_, nullptr);
  track.stream->time_base = kVideoTimeBase;
  avcodec_parameters_from_context(track.stream->codecpar, enc);

  const AffineTransform& t = input.transform();
  if (!t.isIdentity()) {
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(track.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
    if (matrix) {
      const bool pureRotation = std::fabs(t.a * t.a + t.b * t.b - 1) < 1e-9 &&
                                std::fabs(t.c + t.b) < 1e-9 && std::fabs(t.d - t.a) < 1e-9 &&
                                t.tx == 0 && t.ty == 0;
      if (pureRotation) {
        // The track matrix has the affine transform's layout; a rotation by an angle in radians
        // is the display rotation by the same angle in degrees. Snap the quarter turns so that
        // cos/sin leave no rounding dust in the matrix.
        double degrees = std::atan2(t.b, t.a) * 180.0 / M_PI;
        const double quarter = std::round(degrees / 90.0) * 90.0;
        if (std::fabs(degrees - quarter) < 1e-6) degrees = quarter;
        av_display_rotation_set(matrix, degrees);
      } else {
        const auto fixed16 = [](double v) { return std::int32_t(std::lround(v * 65536.0)); };
        matrix[0] = fixed16(t.a);
        matrix[1] = fixed16(t.b);
        matrix[2] = 0;
        matrix[3] = fixed16(t.c);
        matrix[4] = fixed16(t.d);
        matrix[5] = 0;
        matrix[6] = fixed16(t.tx);
        matrix[7] = fixed16(t.ty);
        matrix[8] = 1 << 30;
      }
    }
  }
  return true;
}

bool AssetWriterCore::openAudio(Track& track, const AssetWriterInput& input) {
  const AudioSettings& settings = input.audioSettings();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) {
    fail(kAssetWriterEncoderUnavailable, "no AAC encoder");
    return false;
  }
  track.encoder = avcodec_alloc_context3(codec);
  AVCodecContext* enc = track.encoder;
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = int(std::lround(settings.sampleRate));
  av_channel_layout_default(&enc->ch_layout, settings.numberOfChannels);
  enc->bit_rate = settings.encoderBitRate;
  enc->profile = FF_PROFILE_AAC_LOW;
  enc->time_base = AVRational{1, enc->sample_rate};
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int result = avcodec_open2(enc, codec, nullptr);
  if (result < 0) {
    fail(kAssetWriterEncoderUnavailable, "cannot open the AAC encoder: " + ffmpegError(result));
    return false;
  }
  track.fifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels,
                                   std::max(enc->frame_size, 1024) * 4);
  track.stream = avformat_new_stream(format_, nullptr);
  track.stream->time_base = enc->time_base;
  avcodec_parameters_from_context(track.stream->codecpar, enc);
  return true;
}

bool AssetWriterCore::start(const std::vector<std::shared_ptr<AssetWriterInput>>& inputs,
                            double fragmentSeconds) {
  // The encoders' own progress reports would flood the terminal; only their errors are shown.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
  std::lock_guard lock(mutex_);
  if (status_ != AssetWriterStatus::Unknown) {
    log("Asset writer: startWriting called twice");
    return false;
  }
  int result = avformat_alloc_output_context2(&format_, nullptr, "mov", path_.c_str());
  if (result < 0 || !format_) {
    fail(kAssetWriterEncoderUnavailable, "no QuickTime muxer: " + ffmpegError(result));
    return false;
  }
  tracks_.resize(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Track& track = tracks_[i];
    track.type = inputs[i]->mediaType();
    track.realTime = inputs[i]->expectsMediaDataInRealTime();
    track.queueLength = track.type == MediaType::Video ? kVideoQueueLength : kAudioQueueLength;
    const bool opened = track.type == MediaType::Video ? openVideo(track, *inputs[i])
                                                       : openAudio(track, *inputs[i]);
    if (!opened) {
      release();
      return false;
    }
  }
  bool hasVideo = false, hasAudio = false;
  for (const Track& track : tracks_) (track.type == MediaType::Video ? hasVideo : hasAudio) = true;
  holdSound_ = hasVideo && hasAudio;
  for (const Track& track : tracks_)
    if (track.type == MediaType::Audio && track.encoder->initial_padding > 0)
      mediaDelay_ = av_rescale_q(track.encoder->initial_padding,
                                 AVRational{1, track.encoder->sample_rate}, kVideoTimeBase);
  result = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE);
  if (result < 0) {
    fail(kAssetWriterCannotCreateFile, "cannot create " + path_ + ": " + ffmpegError(result));
    release();
    return false;
  }
  AVDictionary* options = nullptr;
  // An empty movie header up front and self-contained fragments after it: whatever reached the
  // disk before a crash can be played.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set_int(&options, "frag_duration", std::int64_t(std::llround(fragmentSeconds * 1e6)), 0);
  result = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (result < 0) {
    fail(kAssetWriterCannotCreateFile, "cannot write the movie header: " + ffmpegError(result));
    release();
    removeMovieFile();
    return false;
  }
  avio_flush(format_->pb);
  if (format_->pb->error < 0) {
    fail(kAssetWriterCannotCreateFile,
         "cannot write to " + path_ + ": " + ffmpegError(format_->pb->error));
    release();
    removeMovieFile();
    return false;
  }
  completeBytes_ = avio_tell(format_->pb);
  keyInterval_ = std::max<std::int64_t>(1, std::llround(fragmentSeconds * kVideoTimeBase.den));
  status_ = AssetWriterStatus::Writing;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void AssetWriterCore::startSession(const MediaTime& time) {
  std::lock_guard lock(mutex_);
  if (status_ != AssetWriterStatus::Writing || sessionStarted_) {
    log("Asset writer: cannot start a session now");
    return;
  }
  if (!time.isNumeric()) {
    log("Asset writer: session time %@ is not a number", time);
    return;
  }
  sessionStart_ = time;
  sessionStarted_ = true;
}

bool AssetWriterCore::isReady(int index) const {
  std::lock_guard lock(mutex_);
  if (status_ != AssetWriterStatus::Writing || finishing_) return false;
  const Track& track = tracks_[index];
  return !track.finished && track.pending < track.queueLength;
}

void AssetWriterCore::markFinished(int index) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && std::size_t(index) < tracks_.size()) tracks_[index].finished = true;
}

bool AssetWriterCore::appendVideo(int index, const PixelBufferRef& pixels, const MediaTime& time) {
  if (!pixels.data || pixels.width <= 0 || pixels.height <= 0 ||
      pixels.bytesPerRow < std::size_t(pixels.width) * 4) {
    log("Asset writer: unusable pixel buffer");
    return false;
  }
  if (!time.isNumeric()) return false;
  std::lock_guard order(convertMutex_);
  Track* track = nullptr;
  std::int64_t pts = 0;
  bool afterStart = false;
  {
    std::unique_lock lock(mutex_);
    if (status_ != AssetWriterStatus::Writing || finishing_ || !sessionStarted_) return false;
    track = &tracks_[index];
    if (track->finished) return false;
    const MediaTime offset = subtract(time, sessionStart_);
    const std::int64_t exact = av_rescale_q_rnd(offset.value, AVRational{1, offset.timescale},
                                                kVideoTimeBase, AV_ROUND_NEAR_INF);
    if (offset.value < 0) return true;  // before the session: left out, as asked
    if (exact <= track->lastQueuedTime) return false;
    // The nearest grid point.
    pts = (exact + mediaDelay_ + kFrameGrid / 2) / kFrameGrid * kFrameGrid;
    const bool firstPicture = track->lastQueuedPts == std::numeric_limits<std::int64_t>::min();
    // A picture that lands on the session's start needs nothing to lead it in: it is shown from
    // the start of the movie.
    afterStart = exact > 0 && pts > 0;
    if (firstPicture && !afterStart) pts = 0;
    if (!firstPicture && pts <= track->lastQueuedPts) {
      // The picture before it holds this grid point: either would be shown for no time. Moving
      // this one on would move every picture after it away from its time.
      track->lastQueuedTime = exact;
      return true;
    }
    room_.wait(lock, [&] {
      return status_ != AssetWriterStatus::Writing || track->pending < track->queueLength;
    });
    if (status_ != AssetWriterStatus::Writing) return false;
    ++track->pending;
    track->lastQueuedTime = exact;
    track->lastQueuedPts = pts;
  }
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = track->encoder->width;
  frame->height = track->encoder->height;
  Result<void> converted = Error{"frame", ENOMEM, "out of memory"};
  if (av_frame_get_buffer(frame.get(), 0) >= 0)
    converted =
        converter_.fromPackedPixels(pixels.data, pixels.bytesPerRow, pixels.width, pixels.height,
                                    pixels.format == PixelFormat::BGRA32, *frame);
  std::lock_guard lock(mutex_);
  if (!converted || status_ != AssetWriterStatus::Writing) {
    --track->pending;
    room_.notify_all();
    if (!converted)
      log("Asset writer: cannot convert a pixel buffer: %@", converted.error().message);
    return false;
  }
  frame->pts = pts;
  Job job;
  job.kind = Job::Video;
  job.track = index;
  job.frame = std::move(frame);
  job.afterSessionStart = afterStart;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

bool AssetWriterCore::appendAudio(int index, const PcmAudioBuffer& buffer) {
  if (buffer.sampleRate <= 0 || buffer.channels <= 0 || buffer.channels > 8 ||
      buffer.samples.size() % buffer.channels != 0 || !buffer.presentationTime.isNumeric()) {
    log("Asset writer: unusable audio buffer %@", buffer);
    return false;
  }
  std::unique_lock lock(mutex_);
  if (status_ != AssetWriterStatus::Writing || finishing_ || !sessionStarted_) return false;
  Track& track = tracks_[index];
  if (track.finished) return false;
  room_.wait(lock, [&] {
    return status_ != AssetWriterStatus::Writing || track.pending < track.queueLength;
  });
  if (status_ != AssetWriterStatus::Writing) return false;
  ++track.pending;
  Job job;
  job.kind = Job::Audio;
  job.track = index;
  job.audio = buffer;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void AssetWriterCore::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.kind == Job::Finish) {
      finalize();
      return;
    }
    Track& track = tracks_[job.track];
    if (!encodeFailed_) {
      if (job.kind == Job::Video) {
        encodeVideo(track, std::move(job.frame), job.afterSessionStart);
      } else {
        encodeAudio(track, job.audio);
      }
    }
    std::lock_guard lock(mutex_);
    --track.pending;
    room_.notify_all();
  }
}

bool AssetWriterCore::send(Track& track, AVFrame* frame) {
  // Pictures are timed in the video time base here and in grid steps in the encoder.
  const bool picture = frame && track.type == MediaType::Video;
  const std::int64_t pts = picture ? frame->pts : 0;
  if (picture) frame->pts = av_rescale_q(pts, kVideoTimeBase, track.encoder->time_base);
  int result = avcodec_send_frame(track.encoder, frame);
  if (picture) frame->pts = pts;
  if (result < 0 && result != AVERROR_EOF) {
    failFromEncoder(kAssetWriterEncodingFailed, "encoder refused a frame: " + ffmpegError(result));
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  bool ok = true;
  for (;;) {
    result = avcodec_receive_packet(track.encoder, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) {
      failFromEncoder(kAssetWriterEncodingFailed, "encoding failed: " + ffmpegError(result));
      ok = false;
      break;
    }
    if (track.type == MediaType::Audio) {
      // The priming's packets start at zero rather than before it.
      packet->pts += track.encoder->initial_padding;
      packet->dts += track.encoder->initial_padding;
    }
    av_packet_rescale_ts(packet, track.encoder->time_base, track.stream->time_base);
    packet->stream_index = track.stream->index;
    if (track.type == MediaType::Video) {
      // The first picture is shown from the very start, through the sound's priming.
      if (!track.held && !track.wroteFrame) packet->pts = packet->dts = 0;
      track.wroteFrame = true;
      // A frame lasts until the next one: the fragments' sample durations are all that places
      // the frames in time, so the frame before this one is written only now.
      AVPacket* previous = track.held;
      track.held = packet;
      packet = previous;
      if (!packet) {
        packet = av_packet_alloc();
        if (packet) continue;
        failFromEncoder(kAssetWriterEncodingFailed, "out of memory");
        return false;
      }
      packet->duration = track.held->pts - packet->pts;
      track.lastDuration = packet->duration;
    }
    if (track.type == MediaType::Audio && holdSound_) {
      AVPacket* held = av_packet_clone(packet);
      av_packet_unref(packet);
      if (!held) {
        failFromEncoder(kAssetWriterEncodingFailed, "out of memory");
        ok = false;
        break;
      }
      heldSound_.push_back(held);
      if (held->pts - heldSound_.front()->pts <
          av_rescale_q(kMaxHeldSound, kVideoTimeBase, track.stream->time_base))
        continue;
      // No picture for a long time: the sound goes to the file, where a crash cannot lose it.
      if (!releaseHeldSound()) {
        ok = false;
        break;
      }
      continue;
    }
    // Otherwise tracks need not be interleaved in a fragmented movie; writing each packet at
    // once keeps nothing waiting in memory for the other track.
    if (!writePacket(packet)) {
      ok = false;
      break;
    }
    if (track.type == MediaType::Video && ++track.writtenPackets == kLeadPackets &&
        !releaseHeldSound()) {
      ok = false;
      break;
    }
  }
  av_packet_free(&packet);
  // A finished fragment goes to the disk now, not when the I/O buffer happens to fill.
  if (ok) ok = flushToFile();
  return ok;
}

bool AssetWriterCore::releaseHeldSound() {
  holdSound_ = false;
  while (!heldSound_.empty()) {
    AVPacket* packet = heldSound_.front();
    heldSound_.pop_front();
    const bool ok = writePacket(packet);
    av_packet_free(&packet);
    if (!ok) return false;
  }
  return true;
}

bool AssetWriterCore::flushToFile() {
  avio_flush(format_->pb);
  // A failed write (a full disk) shows only here, not in the muxer's answers.
  if (format_->pb->error < 0) {
    failFromEncoder(kAssetWriterEncodingFailed,
                    "cannot write to " + path_ + ": " + ffmpegError(format_->pb->error));
    return false;
  }
  // The muxer hands over whole fragments, so the file now ends with a complete one.
  completeBytes_ = avio_tell(format_->pb);
  return true;
}

bool AssetWriterCore::writePacket(AVPacket* packet) {
  const int result = av_write_frame(format_, packet);
  av_packet_unref(packet);
  if (result < 0) {
    failFromEncoder(kAssetWriterEncodingFailed,
                    "cannot write to " + path_ + ": " + ffmpegError(result));
    return false;
  }
  wrotePacket_ = true;
  return true;
}

bool AssetWriterCore::writeLastFrame(Track& track, std::int64_t end) {
  if (!track.held) return true;
  AVPacket* last = track.held;
  track.held = nullptr;
  // Shown until the recording's end (the end of the sound) where that comes after it; else as
  // long as the frame before it.
  std::int64_t duration = end - last->pts;
  if (duration <= 0) duration = track.lastDuration > 0 ? track.lastDuration : kDefaultFrameDuration;
  last->duration = duration;
  const bool ok = writePacket(last);
  av_packet_free(&last);
  return ok;
}

bool AssetWriterCore::encodeVideo(Track& track, FramePtr frame, bool afterSessionStart) {
  // A key frame once per fragment interval: each fragment then starts with one and can be
  // decoded on its own.
  const std::int64_t interval = keyInterval_;
  const bool first = track.lastKeyPts == std::numeric_limits<std::int64_t>::min();
  if (first && afterSessionStart) {
    // The pictures begin after the session did (sound came first). A fragmented movie keeps no
    // edit list that could say so, and players would pull the pictures forward out of sync;
    // instead the first picture is shown from the session's start.
    FramePtr lead(av_frame_clone(frame.get()));
    if (!lead) return false;
    lead->pts = 0;
    lead->pict_type = AV_PICTURE_TYPE_I;
    track.lastKeyPts = 0;
    if (!sendPicture(track, std::move(lead))) return false;
  }
  if (!settleFrameGrid(track, frame->pts)) return false;
  if (track.lastKeyPts == std::numeric_limits<std::int64_t>::min() ||
      frame->pts - track.lastKeyPts >= interval) {
    frame->pict_type = AV_PICTURE_TYPE_I;
    track.lastKeyPts = frame->pts;
  }
  return sendPicture(track, std::move(frame));
}

bool AssetWriterCore::sendPicture(Track& track, FramePtr frame) {
  if (!send(track, frame.get())) return false;
  ++track.sentPictures;
  track.lastSentPts = frame->pts;
  // The encoder holds its own reference; this one is kept only while it may be repeated.
  if (track.sentPictures < kLeadPackets)
    track.lastPicture = std::move(frame);
  else
    track.lastPicture.reset();
  return true;
}

bool AssetWriterCore::sendBlackPicture(Track& track) {
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    failFromEncoder(kAssetWriterEncodingFailed, "out of memory");
    return false;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = track.encoder->width;
  frame->height = track.encoder->height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    failFromEncoder(kAssetWriterEncodingFailed, "out of memory");
    return false;
  }
  // Video range black: the lowest luma, no colour.
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? frame->height : (frame->height + 1) / 2;
    std::memset(frame->data[plane], plane == 0 ? 16 : 128,
                std::size_t(frame->linesize[plane]) * rows);
  }
  frame->pts = 0;
  frame->pict_type = AV_PICTURE_TYPE_I;
  track.lastKeyPts = 0;
  return sendPicture(track, std::move(frame));
}

bool AssetWriterCore::settleFrameGrid(Track& track, std::int64_t pts) {
  while (track.sentPictures > 0 && track.sentPictures < kLeadPackets &&
         pts - track.lastSentPts > kFrameGrid) {
    FramePtr repeat(av_frame_clone(track.lastPicture.get()));
    if (!repeat) {
      failFromEncoder(kAssetWriterEncodingFailed, "out of memory");
      return false;
    }
    repeat->pts = track.lastSentPts + kFrameGrid;
    repeat->pict_type = AV_PICTURE_TYPE_NONE;
    if (!sendPicture(track, std::move(repeat))) return false;
  }
  return true;
}

bool AssetWriterCore::encodeAudio(Track& track, const PcmAudioBuffer& buffer) {
  AVCodecContext* enc = track.encoder;
  if (!track.resampler || buffer.sampleRate != track.inRate ||
      buffer.channels != track.inChannels) {
    swr_free(&track.resampler);
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, buffer.channels);
    const int result =
        swr_alloc_set_opts2(&track.resampler, &enc->ch_layout, enc->sample_fmt, enc->sample_rate,
                            &inLayout, AV_SAMPLE_FMT_S16, buffer.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (result < 0 || swr_init(track.resampler) < 0) {
      failFromEncoder(kAssetWriterEncodingFailed, "cannot convert the audio format");
      return false;
    }
    track.inRate = buffer.sampleRate;
    track.inChannels = buffer.channels;
  }
  MediaTime sessionStart;
  {
    std::lock_guard lock(mutex_);
    sessionStart = sessionStart_;
  }
  const int frames = buffer.frameCount();
  const double start = subtract(buffer.presentationTime, sessionStart).seconds();
  const double length = double(frames) / buffer.sampleRate;
  int skip = 0;
  if (!track.audioStarted) {
    if (start + length <= 0) return true;  // wholly before the session
    if (start < 0) skip = std::min(frames, int(std::ceil(-start * buffer.sampleRate)));
    track.audioStarted = true;
    // Sound that begins after the session (pictures came first) is led in with silence, for
    // the same reason as the first picture above: no edit list in a fragmented movie.
    track.nextPts = 0;
    track.expectedEnd = 0;
  }
  {
    const double gap = start - track.expectedEnd;
    if (gap > kAudioSlack) {
      // Samples went missing (dropped buffers): keep the sound on the clock with silence.
      const int silent = int(std::lround(gap * enc->sample_rate));
      std::vector<std::uint8_t*> planes(enc->ch_layout.nb_channels);
      std::vector<std::vector<float>> zeros(planes.size(), std::vector<float>(silent, 0.0f));
      for (std::size_t c = 0; c < planes.size(); ++c)
        planes[c] = reinterpret_cast<std::uint8_t*>(zeros[c].data());
      av_audio_fifo_write(track.fifo, reinterpret_cast<void**>(planes.data()), silent);
    } else if (gap < -kAudioSlack) {
      skip = std::min(frames, int(std::lround(-gap * buffer.sampleRate)));
    }
  }
  track.expectedEnd = std::max(track.expectedEnd, start + length);
  const int inFrames = frames - skip;
  if (inFrames > 0) {
    const int outCapacity = swr_get_out_samples(track.resampler, inFrames);
    std::vector<std::vector<float>> out(enc->ch_layout.nb_channels,
                                        std::vector<float>(std::max(outCapacity, 1)));
    std::vector<std::uint8_t*> outPlanes(out.size());
    for (std::size_t c = 0; c < out.size(); ++c)
      outPlanes[c] = reinterpret_cast<std::uint8_t*>(out[c].data());
    const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(
        buffer.samples.data() + std::size_t(skip) * buffer.channels)};
    const int converted = swr_convert(track.resampler, outPlanes.data(), outCapacity, in, inFrames);
    if (converted < 0) {
      failFromEncoder(kAssetWriterEncodingFailed, "audio conversion failed");
      return false;
    }
    av_audio_fifo_write(track.fifo, reinterpret_cast<void**>(outPlanes.data()), converted);
  }
  return drainFifo(track, false);
}

bool AssetWriterCore::drainFifo(Track& track, bool final) {
  AVCodecContext* enc = track.encoder;
  const int frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
  while (av_audio_fifo_size(track.fifo) >= frameSize ||
         (final && av_audio_fifo_size(track.fifo) > 0)) {
    const int available = std::min(frameSize, av_audio_fifo_size(track.fifo));
    // The last, short frame is padded with silence unless the encoder takes it as it is.
    const bool padded =
        available < frameSize && !(enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
    FramePtr frame(av_frame_alloc());
    frame->nb_samples = padded ? frameSize : available;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
      failFromEncoder(kAssetWriterEncodingFailed, "out of memory");
      return false;
    }
    if (padded)
      av_samples_set_silence(frame->data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                             enc->sample_fmt);
    av_audio_fifo_read(track.fifo, reinterpret_cast<void**>(frame->data), available);
    frame->pts = track.nextPts;
    track.nextPts += frame->nb_samples;
    if (!send(track, frame.get())) return false;
  }
  return true;
}

void AssetWriterCore::finalize() {
  // The end of the recording: where the sound ends, when there is sound.
  std::int64_t end = 0;
  for (const Track& track : tracks_)
    if (track.type == MediaType::Audio && track.audioStarted)
      end = std::max(
          end, std::int64_t(std::llround(track.expectedEnd * kVideoTimeBase.den)) + mediaDelay_);
  if (!encodeFailed_) {
    for (Track& track : tracks_) {
      if (track.type == MediaType::Audio && track.audioStarted && track.resampler) {
        // What the resampler still holds, then the rest of the queue, then the encoder's delay.
        const int tail = swr_get_out_samples(track.resampler, 0);
        if (tail > 0) {
          std::vector<std::vector<float>> out(track.encoder->ch_layout.nb_channels,
                                              std::vector<float>(tail));
          std::vector<std::uint8_t*> planes(out.size());
          for (std::size_t c = 0; c < out.size(); ++c)
            planes[c] = reinterpret_cast<std::uint8_t*>(out[c].data());
          const int got = swr_convert(track.resampler, planes.data(), tail, nullptr, 0);
          if (got > 0)
            av_audio_fifo_write(track.fifo, reinterpret_cast<void**>(planes.data()), got);
        }
        if (!drainFifo(track, true)) break;
      }
      // No picture came (a camera that never delivered one) while there is sound: a black one
      // stands in from the start, as readers find no picture in an empty video track.
      if (track.type == MediaType::Video && track.sentPictures == 0 && end > 0 &&
          !sendBlackPicture(track))
        break;
      // Few pictures: the last one, too, is spaced out for FFmpeg's guess where the sound
      // lasts long enough after it.
      if (track.type == MediaType::Video && !settleFrameGrid(track, end)) break;
      if (!send(track, nullptr)) break;
      if (track.type == MediaType::Video && !writeLastFrame(track, end)) break;
    }
    if (!encodeFailed_) releaseHeldSound();
  }
  if (!wrotePacket_) {
    // Nothing was ever written: leave no empty movie behind.
    avio_closep(&format_->pb);
    removeMovieFile();
  } else {
    if (!encodeFailed_) {
      const int result = av_write_trailer(format_);
      if (result < 0)
        failFromEncoder(kAssetWriterEncodingFailed,
                        "cannot finish " + path_ + ": " + ffmpegError(result));
      else
        flushToFile();
    }
    avio_closep(&format_->pb);
    std::error_code regular;
    if (encodeFailed_ && std::filesystem::is_regular_file(path_, regular)) {
      // A write failed, perhaps halfway through a fragment: the file keeps what was complete,
      // so that all of it plays.
      std::error_code ec;
      std::filesystem::resize_file(path_, std::uintmax_t(completeBytes_), ec);
      if (ec)
        log("Asset writer: cannot cut %@ back to its complete fragments: %@", path_, ec.message());
    }
  }
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (status_ == AssetWriterStatus::Writing) status_ = AssetWriterStatus::Completed;
    handler = std::move(handler_);
    room_.notify_all();
  }
  if (handler) DispatchQueue::concurrent().async(std::move(handler));
}

void AssetWriterCore::finish(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    // A failed writer still finishes: its thread ends and what reached the file stays.
    const bool running = status_ == AssetWriterStatus::Writing ||
                         (status_ == AssetWriterStatus::Failed && thread_.joinable());
    if (!running || finishing_) {
      log("Asset writer: finishWriting in status %@", describe(status_));
      if (handler) DispatchQueue::concurrent().async(std::move(handler));
      return;
    }
    finishing_ = true;
    handler_ = std::move(handler);
    Job job;
    job.kind = Job::Finish;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }
}

void AssetWriterCore::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != AssetWriterStatus::Writing && status_ != AssetWriterStatus::Failed) {
      if (status_ == AssetWriterStatus::Unknown) status_ = AssetWriterStatus::Cancelled;
      return;
    }
    stop_ = true;
    wake_.notify_all();
  }
  joinThread();
  std::lock_guard lock(mutex_);
  if (status_ == AssetWriterStatus::Completed) return;  // finished just before
  status_ = AssetWriterStatus::Cancelled;
  jobs_.clear();
  for (Track& track : tracks_) track.pending = 0;
  room_.notify_all();
  if (format_ && format_->pb) avio_closep(&format_->pb);
  removeMovieFile();
}

void AssetWriterCore::removeMovieFile() {
  // Only a movie this writer made: an output that is a device (or anything but a regular file)
  // stays.
  std::error_code ec;
  if (std::filesystem::is_regular_file(path_, ec)) std::filesystem::remove(path_, ec);
}

void AssetWriterCore::release() {
  for (AVPacket* packet : heldSound_) av_packet_free(&packet);
  heldSound_.clear();
  for (Track& track : tracks_) {
    av_packet_free(&track.held);
    track.lastPicture.reset();
    avcodec_free_context(&track.encoder);
    swr_free(&track.resampler);
    if (track.fifo) av_audio_fifo_free(track.fifo);
    track.fifo = nullptr;
  }
  if (format_) {
    if (format_->pb) avio_closep(&format_->pb);
    avformat_free_context(format_);
    format_ = nullptr;
  }
}

// ---- Inputs and adaptor

std::shared_ptr<AssetWriterInput> AssetWriterInput::makeVideo(const VideoSettings& settings) {
  std::shared_ptr<AssetWriterInput> input(new AssetWriterInput(MediaType::Video));
  input->video_ = settings;
  return input;
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::makeAudio(const AudioSettings& settings) {
  std::shared_ptr<AssetWriterInput> input(new AssetWriterInput(MediaType::Audio));
  input->audio_ = settings;
  return input;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
  return core_ && core_->isReady(index_);
}

bool AssetWriterInput::appendSampleBuffer(const PcmAudioBuffer& buffer) {
  if (!core_ || type_ != MediaType::Audio) return false;
  return core_->appendAudio(index_, buffer);
}

void AssetWriterInput::markAsFinished() {
  if (core_) core_->markFinished(index_);
}

AssetWriterInputPixelBufferAdaptor::AssetWriterInputPixelBufferAdaptor(
    std::shared_ptr<AssetWriterInput> input, PixelFormat format)
    : input_(std::move(input)), format_(format) {}

bool AssetWriterInputPixelBufferAdaptor::appendPixelBuffer(const PixelBufferRef& pixels,
                                                           const MediaTime& presentationTime) {
  if (!input_ || !input_->core_ || input_->type_ != MediaType::Video) return false;
  return input_->core_->appendVideo(input_->index_, pixels, presentationTime);
}

// ---- Writer

AssetWriter::AssetWriter(std::string path, std::string fileType)
    : path_(std::move(path)),
      fileType_(std::move(fileType)),
      core_(std::make_shared<AssetWriterCore>(path_)) {}

Result<std::unique_ptr<AssetWriter>> AssetWriter::make(const std::string& path,
                                                       const std::string& fileType) {
  if (fileType != kFileTypeQuickTimeMovie) {
    std::string message = "unsupported file type ";
    message += fileType;
    return Error{kAssetWriterErrorDomain, kAssetWriterUnsupportedFileType, std::move(message)};
  }
  if (path.empty())
    return Error{kAssetWriterErrorDomain, kAssetWriterCannotCreateFile, "no output path"};
  return std::unique_ptr<AssetWriter>(new AssetWriter(path, fileType));
}

AssetWriter::~AssetWriter() {
  core_->shutdown();
}

bool AssetWriter::canAddInput(const AssetWriterInput& input) const {
  if (core_->status() != AssetWriterStatus::Unknown || input.core_) return false;
  for (const auto& existing : inputs_)
    if (existing->mediaType() == input.mediaType()) return false;  // one track of each kind
  if (input.mediaType() == MediaType::Video) {
    const VideoSettings& v = input.videoSettings();
    return v.codec == kVideoCodecH264 && v.width > 0 && v.height > 0 && v.width <= 16384 &&
           v.height <= 16384;
  }
  const AudioSettings& a = input.audioSettings();
  return a.formatID == kAudioFormatMPEG4AAC && a.numberOfChannels >= 1 && a.numberOfChannels <= 2 &&
         a.sampleRate >= 8000 && a.sampleRate <= 96000 && a.encoderBitRate > 0;
}

bool AssetWriter::addInput(const std::shared_ptr<AssetWriterInput>& input) {
  if (!input || !canAddInput(*input)) {
    log("Asset writer: cannot add this input");
    return false;
  }
  input->core_ = core_;
  input->index_ = int(inputs_.size());
  inputs_.push_back(input);
  return true;
}

bool AssetWriter::startWriting() {
  double seconds = fragmentInterval_.seconds();
  if (!(seconds > 0) || std::isinf(seconds)) seconds = 1.0;
  return core_->start(inputs_, seconds);
}

void AssetWriter::startSessionAtSourceTime(const MediaTime& time) {
  core_->startSession(time);
}

void AssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
  core_->finish(std::move(handler));
}

void AssetWriter::cancelWriting() {
  core_->cancel();
}

AssetWriterStatus AssetWriter::status() const {
  return core_->status();
}

std::optional<Error> AssetWriter::error() const {
  return core_->error();
}

}  // namespace platform
