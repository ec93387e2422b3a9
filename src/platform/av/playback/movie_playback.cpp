#include "platform/av/playback/movie_playback.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/av/frames/frame_pixels.h"
#include "platform/av/reading/movie_asset.h"
#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/base/log.h"

namespace platform {

namespace {

constexpr std::size_t kFramesAhead = 6;
constexpr double kTickInterval = 1.0 / 60.0;
constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 2;
// A picture whose length the file does not give is shown for this long; none is shown longer
// than the longest, whatever the file says.
constexpr double kPictureLengthUnknown = 0.1;
constexpr double kLongestPicture = 10;

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

struct MoviePlayback::Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int videoStream = -1;
  int audioStream = -1;
  platform::FrameConverter converter;
  bool conversionFailed = false;  // said once in the log, not for every frame
  SwrContext* resampler = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The display matrix's quarter turn or mirror, as whole numbers (identity: none).
  int turnA = 1, turnB = 0, turnC = 0, turnD = 1;
  bool turned() const { return !(turnA == 1 && turnB == 0 && turnC == 0 && turnD == 1); }

  ~Decoder() {
    swr_free(&resampler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (format) avformat_close_input(&format);
  }

  static AVCodecContext* openCodec(AVStream* stream) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context || avcodec_parameters_to_context(context, stream->codecpar) < 0 ||
        avcodec_open2(context, codec, nullptr) < 0) {
      avcodec_free_context(&context);
      return nullptr;
    }
    return context;
  }
};

Result<std::shared_ptr<MoviePlayback>> MoviePlayback::open(const std::string& path,
                                                           Options options) {
  auto fail = [&](const std::string& reason, int code = EINVAL) -> Error {
    platform::log("Cannot play %@: %@", path, reason);
    return Error{"movie", code, reason};
  };
  auto decoder = std::make_unique<Decoder>();
  if (!decoder->packet || !decoder->frame) return fail("out of memory", ENOMEM);
  // Only a regular file reaches FFmpeg, by the name of a descriptor checked first: a named pipe
  // under a movie's name would hold it in open().
  const Result<int> file = openRegularFile(path);
  if (!file) return fail(file.error().message, file.error().code);
  const int fd = *file;
  if (Result<void> tables = checkMovieTables(fd); !tables) {
    ::close(fd);
    return fail(tables.error().message, tables.error().code);
  }
  int status =
      avformat_open_input(&decoder->format, pathOfDescriptor(fd, path).c_str(), nullptr, nullptr);
  ::close(fd);
  if (status < 0) return fail(averror(status), AVUNERROR(status));
  status = avformat_find_stream_info(decoder->format, nullptr);
  if (status < 0) return fail(averror(status), AVUNERROR(status));
  decoder->videoStream =
      av_find_best_stream(decoder->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (decoder->videoStream < 0) return fail("no video track", ENOENT);
  decoder->video = Decoder::openCodec(decoder->format->streams[decoder->videoStream]);
  if (!decoder->video || decoder->video->width <= 0 || decoder->video->height <= 0)
    return fail("the video track cannot be decoded");
  if (options.audio) {
    decoder->audioStream =
        av_find_best_stream(decoder->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (decoder->audioStream >= 0)
      decoder->audio = Decoder::openCodec(decoder->format->streams[decoder->audioStream]);
    if (!decoder->audio) decoder->audioStream = -1;
  }
  // Recorded on a turned device, a movie carries the turn in its display matrix; the frames are
  // stood upright the way the frame grabber does it.
  if (auto asset = platform::MovieAsset::open(path)) {
    const platform::AffineTransform t = (*asset)->preferredTransform();
    decoder->turnA = static_cast<int>(std::lround(t.a));
    decoder->turnB = static_cast<int>(std::lround(t.b));
    decoder->turnC = static_cast<int>(std::lround(t.c));
    decoder->turnD = static_cast<int>(std::lround(t.d));
  }
  const double duration =
      decoder->format->duration > 0 ? double(decoder->format->duration) / AV_TIME_BASE : 0.0;
  std::shared_ptr<MoviePlayback> playback(new MoviePlayback(path, std::move(decoder)));
  playback->duration_ = duration;
  if (playback->decoder_->audio) playback->openAudio();
  playback->requestFrames();
  return playback;
}

MoviePlayback::MoviePlayback(std::string path, std::unique_ptr<Decoder> decoder)
    : path_(std::move(path)), decoder_(std::move(decoder)) {}

MoviePlayback::~MoviePlayback() {
  if (timer_) timer_->invalidate();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queue_.sync([] {});  // the decoder is done before its state goes
  if (audioDevice_) {
    SDL_CloseAudioDevice(audioDevice_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}

void MoviePlayback::openAudio() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    platform::log("No sound for %@: %@", path_, SDL_GetError());
    return;
  }
  SDL_AudioSpec want{};
  want.freq = kAudioRate;
  want.format = AUDIO_S16SYS;
  want.channels = kAudioChannels;
  want.samples = 1024;
  SDL_AudioSpec have{};
  audioDevice_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (audioDevice_ == 0) {
    platform::log("No sound for %@: %@", path_, SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return;
  }
  // Set up on the decoder's queue, which is the only user of the resampler.
  queue_.sync([this] {
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&decoder_->resampler, &out, AV_SAMPLE_FMT_S16, kAudioRate,
                            &decoder_->audio->ch_layout, decoder_->audio->sample_fmt,
                            decoder_->audio->sample_rate, 0, nullptr) < 0 ||
        swr_init(decoder_->resampler) < 0) {
      swr_free(&decoder_->resampler);
    }
  });
}

double MoviePlayback::position() const {
  if (!playing_) return pausedAt_;
  return platform::clock().now() - startedAt_;
}

bool MoviePlayback::isDecoderIdle() const {
  std::lock_guard lock(mutex_);
  return !decoding_;
}

std::uint64_t MoviePlayback::audioBytesQueued() const {
  std::lock_guard lock(mutex_);
  return audioBytes_;
}

void MoviePlayback::play() {
  if (playing_) return;
  if (finished_) return;  // played to the end; a new source plays again
  startedAt_ = platform::clock().now() - pausedAt_;
  playing_ = true;
  if (audioDevice_) SDL_PauseAudioDevice(audioDevice_, 0);
  std::weak_ptr<MoviePlayback> weak = weak_from_this();
  timer_ = platform::Timer::scheduledTimer(kTickInterval, true, [weak](platform::Timer&) {
    if (auto self = weak.lock()) self->tick();
  });
  tick();
}

void MoviePlayback::pause() {
  if (!playing_) return;
  pausedAt_ = position();
  playing_ = false;
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (audioDevice_) SDL_PauseAudioDevice(audioDevice_, 1);
}

void MoviePlayback::seek(double seconds) {
  const double target = std::clamp(seconds, 0.0, duration_ > 0 ? duration_ : seconds);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    generation = ++seekGeneration_;
    frames_.clear();
    endOfStream_ = false;
    decoding_ = true;  // the seek decodes ahead when it is done
  }
  // Sound queued for the old position goes; the decoder queues no more of it (it checks the
  // generation under the lock before queueing).
  if (audioDevice_) SDL_ClearQueuedAudio(audioDevice_);
  awaitingSeekFrame_ = true;
  finished_ = false;
  pausedAt_ = target;
  if (playing_) startedAt_ = platform::clock().now() - target;
  queue_.async([this, target, generation] { seekDecoder(target, generation); });
}

void MoviePlayback::seekDecoder(double target, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    // A later seek follows and takes over (it also ends the decoding it started).
    if (generation != seekGeneration_ || stopping_) return;
  }
  Decoder& d = *decoder_;
  const int64_t timestamp = static_cast<int64_t>(target * AV_TIME_BASE) +
                            (d.format->start_time != AV_NOPTS_VALUE ? d.format->start_time : 0);
  const int status = av_seek_frame(d.format, -1, timestamp, AVSEEK_FLAG_BACKWARD);
  if (status < 0) platform::log("Cannot seek in %@: %@", path_, averror(status));
  avcodec_flush_buffers(d.video);
  if (d.audio) avcodec_flush_buffers(d.audio);
  if (d.resampler) swr_init(d.resampler);  // drops what it held back
  {
    std::lock_guard lock(mutex_);
    decoderGeneration_ = generation;
    decodeFrom_ = status < 0 ? 0 : target;
    endOfStream_ = false;
  }
  beforeTarget_.reset();
  decodeAhead();
}

std::optional<platform::PixelBuffer> MoviePlayback::currentFrame() {
  if (!current_ || awaitingSeekFrame_) {
    // Before playing, the first frame once it is there; after a seek, the first one there.
    std::lock_guard lock(mutex_);
    if (!frames_.empty()) {
      current_ = frames_.front();
      frames_.pop_front();
      awaitingSeekFrame_ = false;
    }
    if (!current_) return std::nullopt;
  }
  platform::PixelBuffer buffer;
  buffer.width = current_->width;
  buffer.height = current_->height;
  buffer.bytesPerRow = static_cast<std::size_t>(current_->width) * 4;
  buffer.rgba = current_->rgba->data();
  buffer.keepAlive = current_->rgba;
  return buffer;
}

void MoviePlayback::tick() {
  if (!playing_) return;
  const double now = position();
  bool atEnd = false;
  {
    std::lock_guard lock(mutex_);
    while (!frames_.empty() && (frames_.front().time <= now || awaitingSeekFrame_)) {
      current_ = std::move(frames_.front());
      frames_.pop_front();
      awaitingSeekFrame_ = false;
    }
    // Past the last picture the file holds, playing on would only hold a frozen frame, however
    // long its header says the movie is.
    const double lastPictureEnds = current_ ? current_->time + current_->length : 0;
    atEnd = endOfStream_ && frames_.empty() &&
            (duration_ <= 0 || now >= duration_ || now >= lastPictureEnds);
    if (atEnd && duration_ > lastPictureEnds) duration_ = lastPictureEnds;
  }
  if (atEnd) {
    pause();
    pausedAt_ = duration_ > 0 ? std::min(now, duration_) : now;
    finished_ = true;
    didPlayToEnd();
    return;
  }
  requestFrames();
}

void MoviePlayback::requestFrames() {
  {
    std::lock_guard lock(mutex_);
    if (decoding_ || endOfStream_ || stopping_ || frames_.size() >= kFramesAhead) return;
    decoding_ = true;
  }
  queue_.async([this] { decodeAhead(); });
}

// Moves every stored pixel (x, y) to (a*x + c*y, b*x + d*y), shifted into the picture.
MoviePlayback::Frame MoviePlayback::turnFrame(const Frame& in, int a, int b, int c, int d) {
  const bool quarter = b != 0;
  Frame out{in.time, quarter ? in.height : in.width, quarter ? in.width : in.height,
            std::make_shared<std::vector<std::uint8_t>>(in.rgba->size()), in.length};
  const int shiftX = (a < 0 ? in.width - 1 : 0) + (c < 0 ? in.height - 1 : 0);
  const int shiftY = (b < 0 ? in.width - 1 : 0) + (d < 0 ? in.height - 1 : 0);
  const auto* source = reinterpret_cast<const std::uint32_t*>(in.rgba->data());
  auto* target = reinterpret_cast<std::uint32_t*>(out.rgba->data());
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      const int u = a * x + c * y + shiftX;
      const int v = b * x + d * y + shiftY;
      if (u >= 0 && u < out.width && v >= 0 && v < out.height)
        target[std::size_t(v) * out.width + u] = source[std::size_t(y) * in.width + x];
    }
  return out;
}

void MoviePlayback::decodeAhead() {
  Decoder& d = *decoder_;
  // A seek asked for meanwhile ends this round: what it would decode is for the old position.
  auto enough = [this] {
    std::lock_guard lock(mutex_);
    return stopping_ || frames_.size() >= kFramesAhead || decoderGeneration_ != seekGeneration_;
  };
  auto takeVideoFrames = [&] {
    while (avcodec_receive_frame(d.video, d.frame) == 0) {
      AVStream* stream = d.format->streams[d.videoStream];
      const int64_t pts = d.frame->best_effort_timestamp != AV_NOPTS_VALUE
                              ? d.frame->best_effort_timestamp
                              : d.frame->pts;
      double time = pts == AV_NOPTS_VALUE ? 0 : pts * av_q2d(stream->time_base);
      if (stream->start_time != AV_NOPTS_VALUE)
        time -= stream->start_time * av_q2d(stream->time_base);
      const int w = d.frame->width, h = d.frame->height;
      auto rgba = std::make_shared<std::vector<std::uint8_t>>();
      if (auto converted = d.converter.toPackedRgba(*d.frame, *rgba); !converted) {
        if (!d.conversionFailed)
          platform::log("Cannot show the frames of %@: %@", path_, converted.error().message);
        d.conversionFailed = true;
        continue;
      }
      double length = d.frame->pkt_duration > 0 ? d.frame->pkt_duration * av_q2d(stream->time_base)
                                                : kPictureLengthUnknown;
      if (!(length > 0)) length = kPictureLengthUnknown;
      Frame made{time, w, h, std::move(rgba), std::min(length, kLongestPicture)};
      if (d.turned()) made = turnFrame(made, d.turnA, d.turnB, d.turnC, d.turnD);
      // Frames before a seek's target are decoded only to reach it; the last of them is kept
      // aside, to be shown only when nothing follows (a seek to the very end).
      if (time + 1e-6 < decodeFrom_) {
        beforeTarget_ = std::move(made);
        continue;
      }
      beforeTarget_.reset();
      std::lock_guard lock(mutex_);
      if (decoderGeneration_ != seekGeneration_) continue;
      frames_.push_back(std::move(made));
    }
  };
  auto takeAudioFrames = [&] {
    while (avcodec_receive_frame(d.audio, d.frame) == 0) {
      if (!d.resampler || !audioDevice_) continue;
      {
        // Sound before a seek's target is skipped.
        AVStream* stream = d.format->streams[d.audioStream];
        const int64_t pts = d.frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE && d.frame->sample_rate > 0) {
          double end =
              pts * av_q2d(stream->time_base) + double(d.frame->nb_samples) / d.frame->sample_rate;
          if (stream->start_time != AV_NOPTS_VALUE)
            end -= stream->start_time * av_q2d(stream->time_base);
          std::lock_guard lock(mutex_);
          if (end < decodeFrom_) continue;
        }
      }
      const int room = swr_get_out_samples(d.resampler, d.frame->nb_samples);
      if (room <= 0) continue;
      std::vector<std::int16_t> out(std::size_t(room) * kAudioChannels);
      uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
      const int made =
          swr_convert(d.resampler, planes, room,
                      const_cast<const uint8_t**>(d.frame->extended_data), d.frame->nb_samples);
      if (made <= 0) continue;
      const auto bytes = static_cast<std::uint32_t>(made * kAudioChannels * sizeof(std::int16_t));
      std::lock_guard lock(mutex_);  // a seek clears the device's queue after taking it
      if (decoderGeneration_ != seekGeneration_) continue;
      if (SDL_QueueAudio(audioDevice_, out.data(), bytes) == 0) audioBytes_ += bytes;
    }
  };

  while (!enough()) {
    const int status = av_read_frame(d.format, d.packet);
    if (status < 0) {
      // End of file (or a read error, which ends playback the same way): drain the decoders.
      avcodec_send_packet(d.video, nullptr);
      takeVideoFrames();
      if (d.audio) {
        avcodec_send_packet(d.audio, nullptr);
        takeAudioFrames();
      }
      if (status != AVERROR_EOF)
        platform::log("Playback of %@ stopped: %@", path_, averror(status));
      std::lock_guard lock(mutex_);
      if (decoderGeneration_ == seekGeneration_) {  // else a seek has moved on
        if (beforeTarget_) frames_.push_back(std::move(*beforeTarget_));
        endOfStream_ = true;
      }
      beforeTarget_.reset();
      break;
    }
    if (d.packet->stream_index == d.videoStream) {
      if (avcodec_send_packet(d.video, d.packet) == 0) takeVideoFrames();
    } else if (d.audio && d.packet->stream_index == d.audioStream) {
      if (avcodec_send_packet(d.audio, d.packet) == 0) takeAudioFrames();
    }
    av_packet_unref(d.packet);
  }
  std::lock_guard lock(mutex_);
  // With a seek waiting its turn on the queue, decoding goes on there.
  if (decoderGeneration_ == seekGeneration_ || stopping_) decoding_ = false;
}

}  // namespace platform
