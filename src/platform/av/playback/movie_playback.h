#pragma once
// Plays a movie file for the player screen: FFmpeg decodes video and sound on a queue of its own,
// a few frames ahead; the picture follows the process clock from the main thread (so tests move
// it with the run loop's manual clock), the sound goes to the default SDL2 audio device. Without
// an audio device (or a sound track) the movie plays silently. At the end it posts the
// end-of-playback notification once and stops.
//
// Frames are stood upright by the video track's display matrix, as the frame grabber does.
//
// play, pause, currentFrame and the ticks run on the main thread; decoding runs on the
// source's own queue.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/dispatch.h"
#include "platform/base/result.h"
#include "platform/base/run_loop.h"
#include "platform/media/playback_source.h"

namespace platform {

class MoviePlayback : public PlaybackSource, public std::enable_shared_from_this<MoviePlayback> {
 public:
  struct Options {
    bool audio = true;  // false: never open an audio device
  };
  // An error (domain "movie", with a log line) for a file without a decodable video track.
  static Result<std::shared_ptr<MoviePlayback>> open(const std::string& path, Options options);
  static Result<std::shared_ptr<MoviePlayback>> open(const std::string& path) {
    return open(path, Options{});
  }
  ~MoviePlayback() override;
  MoviePlayback(const MoviePlayback&) = delete;
  MoviePlayback& operator=(const MoviePlayback&) = delete;

  void play() override;
  void pause() override;
  bool isPlaying() const override { return playing_; }
  std::optional<platform::PixelBuffer> currentFrame() override;
  std::string url() const override { return path_; }

  // Seconds played; the movie's length (0 when the file does not say). A file that claims more
  // than its pictures last plays to the end of its last picture, and its length is that from
  // then on.
  double position() const override;
  double duration() const override { return duration_; }
  // Goes to `seconds` (clamped into the movie), playing on from there if it was playing; the
  // frame there replaces the one shown once it is decoded. A movie played to its end can be
  // played again after a seek.
  void seek(double seconds) override;
  bool hasAudioOutput() const { return audioDevice_ != 0; }
  // Bytes of sound handed to the audio device so far.
  std::uint64_t audioBytesQueued() const;
  // True while the decoder is not working ahead (it has enough frames, or reached the end).
  bool isDecoderIdle() const;
  // The time stamp of the frame currentFrame() returns; negative before the first.
  double currentFrameTime() const { return current_ ? current_->time : -1; }

 private:
  struct Decoder;
  struct Frame {
    double time = 0;
    int width = 0;
    int height = 0;
    std::shared_ptr<std::vector<std::uint8_t>> rgba;
    double length = 0;  // how long it is shown
  };
  MoviePlayback(std::string path, std::unique_ptr<Decoder> decoder);
  static Frame turnFrame(const Frame& in, int a, int b, int c, int d);
  void openAudio();
  void tick();
  void requestFrames();
  void decodeAhead();  // on queue_
  // On queue_: moves the decoder to `target` for the seek numbered `generation`.
  void seekDecoder(double target, std::uint64_t generation);

  std::string path_;
  double duration_ = 0;
  bool playing_ = false;
  bool finished_ = false;
  double startedAt_ = 0;  // clock time at which position 0 would have been
  double pausedAt_ = 0;   // position when paused
  std::optional<Frame> current_;
  std::shared_ptr<platform::Timer> timer_;
  std::uint32_t audioDevice_ = 0;

  mutable std::mutex mutex_;  // guards what follows, shared with the decoder queue
  std::deque<Frame> frames_;
  bool endOfStream_ = false;
  bool decoding_ = false;
  bool stopping_ = false;
  std::uint64_t audioBytes_ = 0;
  // Seeks asked for, and the one the decoder has carried out: frames and sound decoded for an
  // older position are dropped.
  std::uint64_t seekGeneration_ = 0;
  std::uint64_t decoderGeneration_ = 0;
  double decodeFrom_ = 0;  // frames and sound before this time are not kept (set on queue_)
  bool awaitingSeekFrame_ = false;

  std::unique_ptr<Decoder> decoder_;   // used on queue_ only
  std::optional<Frame> beforeTarget_;  // on queue_ only: the last frame before a seek's target
  platform::SerialQueue queue_{"movie playback"};  // last: joined before the rest goes
};

}  // namespace platform
