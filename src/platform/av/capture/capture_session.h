#pragma once
// Capture sessions, device inputs and outputs (video data, audio data, still image).
//
// A running session starts the source of its camera and hands every frame the source pushes to
// every video data output, which passes it to its delegate on the delegate's queue. A frame the
// source renders (the simulated sensor) is drawn into a buffer of each output's pool, in the
// output's format. The source's thread is the only one: the session has none for a camera. A
// simulated microphone is rendered by the session, on a thread that runs while the session has
// one, 1024 samples at 44.1 kHz per buffer; in on-demand pacing (tests) frames and sound come
// only when asked. A real microphone pushes what it captures to the audio outputs.
//
// A real device that stops by itself (unplugged, its stream ended) leaves the session running
// without it: the session posts kCaptureSessionRuntimeErrorNotification (userInfo "device",
// "mediaType" and "error") on the main thread, and its observer tells why. When the device comes
// back (kCaptureDeviceWasConnectedNotification) the session starts it again.
//
// Thread safety: every member may be called from any thread; delegates are held weakly, so a
// delegate that goes away simply stops receiving.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/av/capture/capture_device.h"
#include "platform/av/capture/capture_types.h"
#include "platform/base/dispatch.h"
#include "platform/media/sample_buffer.h"

namespace platform {

inline constexpr const char* kCaptureSessionRuntimeErrorNotification =
    "CaptureSessionRuntimeErrorNotification";
inline constexpr const char* kCaptureDeviceWasConnectedNotification =
    "CaptureDeviceWasConnectedNotification";
inline constexpr const char* kCaptureDeviceWasDisconnectedNotification =
    "CaptureDeviceWasDisconnectedNotification";

class CaptureSession;

class CaptureDeviceInput {
 public:
  // Fails when there is no device.
  static Result<std::shared_ptr<CaptureDeviceInput>> make(const CaptureDevicePtr& device);
  const CaptureDevicePtr& device() const { return device_; }

 private:
  explicit CaptureDeviceInput(CaptureDevicePtr device) : device_(std::move(device)) {}
  CaptureDevicePtr device_;
};
using CaptureDeviceInputPtr = std::shared_ptr<CaptureDeviceInput>;

class CaptureOutput : public std::enable_shared_from_this<CaptureOutput> {
 public:
  virtual ~CaptureOutput() = default;
  virtual MediaType mediaType() const = 0;
  std::shared_ptr<CaptureSession> session() const {
    std::lock_guard lock(sessionMutex_);
    return session_.lock();
  }

 private:
  friend class CaptureSession;
  mutable std::mutex sessionMutex_;
  std::weak_ptr<CaptureSession> session_;
};
using CaptureOutputPtr = std::shared_ptr<CaptureOutput>;

class SampleBufferDelegate {
 public:
  virtual ~SampleBufferDelegate() = default;
  virtual void captureOutputDidOutputSampleBuffer(CaptureOutput& output,
                                                  const SampleBufferPtr& sampleBuffer) = 0;
};

// The common part of the video and audio data outputs.
class CaptureDataOutput : public CaptureOutput {
 public:
  void setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                               std::shared_ptr<DispatchQueue> queue);
  bool hasDelegate() const;
  // Hands the sample to the delegate on its queue. At most a few samples wait on the queue at
  // once; more are dropped, as a real output runs out of buffers. With `waitForDelegate` the
  // call returns after the delegate has run (never call it from the delegate's queue).
  void deliver(const SampleBufferPtr& sample, bool waitForDelegate = false);
  int droppedSampleCount() const { return dropped_.load(); }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<SampleBufferDelegate> delegate_;
  std::shared_ptr<DispatchQueue> queue_;
  int inFlight_ = 0;
  std::atomic<int> dropped_{0};
};

class CaptureVideoDataOutput : public CaptureDataOutput {
 public:
  static std::shared_ptr<CaptureVideoDataOutput> make();
  MediaType mediaType() const override { return MediaType::Video; }
  std::vector<PixelFormatType> availableVideoPixelFormatTypes() const;
  PixelFormatType videoPixelFormat() const { return format_.load(); }
  bool setVideoPixelFormat(PixelFormatType format);
  bool alwaysDiscardsLateVideoFrames() const { return discardsLate_.load(); }
  void setAlwaysDiscardsLateVideoFrames(bool value) { discardsLate_ = value; }
  // A buffer from this output's pool (the session fills it); nullptr while all are out.
  MediaPixelBufferPtr makeBuffer(int width, int height);

 private:
  std::atomic<PixelFormatType> format_{PixelFormatType::BiPlanar420FullRange};
  std::atomic<bool> discardsLate_{true};
  std::mutex poolMutex_;
  std::shared_ptr<PixelBufferPool> pool_;
};

class CaptureAudioDataOutput : public CaptureDataOutput {
 public:
  static std::shared_ptr<CaptureAudioDataOutput> make();
  MediaType mediaType() const override { return MediaType::Audio; }
};

// Makes a photo from what a camera gives, in place of the camera's own still (several frames
// merged into one, for one). Runs on the still-image queue; `cancelled` turns true when the
// photo is no longer wanted, and a composer that sees it stops and returns an error.
class StillComposer {
 public:
  struct Composed {
    MediaPixelBufferPtr pixels;  // in the format the request asked for
    Attachments attachments;     // added to the photo's metadata, replacing what they name
  };
  virtual ~StillComposer() = default;
  virtual Result<Composed> compose(VideoSource& source, const StillRequest& request,
                                   const std::atomic<bool>& cancelled) = 0;
};

class CaptureStillImageOutput : public CaptureOutput {
 public:
  using Handler =
      std::function<void(const SampleBufferPtr& sample, const std::optional<CaptureError>& error)>;
  static std::shared_ptr<CaptureStillImageOutput> make();
  MediaType mediaType() const override { return MediaType::Video; }

  std::vector<PixelFormatType> availableImageDataPixelFormatTypes() const;
  PixelFormatType outputPixelFormat() const { return format_.load(); }
  bool setOutputPixelFormat(PixelFormatType format);
  // True from a capture request until its handler has returned.
  bool isCapturingStillImage() const { return capturing_.load(); }
  // Takes a photo with the exposure in force; the handler runs on the output's queue with the
  // sample (attachments: the photo's metadata) or an error (no running session, a capture
  // already in progress).
  void captureStillImageAsynchronously(Handler handler);
  // Photos made by `composer` from here on (none: the camera's own still).
  void setStillComposer(std::shared_ptr<StillComposer> composer);
  std::shared_ptr<StillComposer> stillComposer() const;
  // Cancels the photo being composed, if any: its handler gets an error and nothing else.
  void cancelStillCapture() { cancelled_ = true; }
  // The platform queue photos are delivered on, shared by every still-image output and never
  // destroyed: an output may well be released by the last delivery running on it. An output
  // takes the next photo once the delivery of the last one is over, so work queued here from a
  // delivery runs when the output is free again.
  static DispatchQueue& deliveryQueue();

 private:
  std::atomic<PixelFormatType> format_{PixelFormatType::BiPlanar420FullRange};
  std::atomic<bool> capturing_{false};
  std::atomic<std::uint64_t> photoIndex_{0};
  std::atomic<bool> cancelled_{false};
  mutable std::mutex composerMutex_;
  std::shared_ptr<StillComposer> composer_;
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  static std::shared_ptr<CaptureSession> make();
  ~CaptureSession();

  std::string sessionPreset() const;
  // True when every camera input supports the preset (or there is none).
  bool canSetSessionPreset(const std::string& preset) const;
  // Refused (false, preset unchanged) when canSetSessionPreset says no.
  bool setSessionPreset(const std::string& preset);

  bool canAddInput(const CaptureDeviceInputPtr& input) const;
  bool addInput(const CaptureDeviceInputPtr& input);
  void removeInput(const CaptureDeviceInputPtr& input);
  std::vector<CaptureDeviceInputPtr> inputs() const;
  bool canAddOutput(const CaptureOutputPtr& output) const;
  bool addOutput(const CaptureOutputPtr& output);
  void removeOutput(const CaptureOutputPtr& output);
  std::vector<CaptureOutputPtr> outputs() const;

  // Changes between these take effect together at the commit.
  void beginConfiguration();
  void commitConfiguration();
  bool isConfiguring() const;

  void startRunning();
  void stopRunning();  // waits for the delivery threads
  bool isRunning() const { return running_.load(); }

  // The camera of the session's video input.
  CaptureDevicePtr videoDevice() const;
  // Seconds since the camera started (the scene's clock).
  double sceneTime() const;

  // On-demand pacing: makes `count` frames (or sound buffers) now and returns once their
  // delegates have run. Nothing happens while the session is not running.
  int deliverVideoFrames(int count);
  int deliverAudioBuffers(int count);
  int deliveredVideoFrameCount() const { return videoFrames_.load(); }
  // Frames the camera never made: frame times its source let pass while it was still making an
  // earlier frame (the simulated sensor in real time reports them with the next frame).
  // videoFramesWithoutBuffer: frames that found every buffer of their output still in use.
  int missedVideoFrameCount() const { return missedFrames_.load(); }
  int videoFramesWithoutBuffer() const { return framesWithoutBuffer_.load(); }

  static constexpr int kAudioSampleRate = 44100;
  static constexpr int kAudioBufferFrames = 1024;

  // Real devices of the session that stopped by themselves and have not come back.
  std::vector<CaptureDevicePtr> interruptedDevices() const;

 private:
  CaptureSession() = default;
  // Real devices: started and stopped with the session (never under mutex_: their threads
  // deliver through it).
  void reconcileLiveSources();
  void deliverLiveFrame(const CaptureDevicePtr& device, const VideoFrame& frame);
  void deliverLiveAudio(const CaptureDevicePtr& device, AudioSamples samples,
                        const MediaTime& time);
  void liveSourceEnded(const CaptureDevicePtr& device, const CaptureError& error);
  void deviceConnected(const std::string& uniqueID);

  bool produceAudioBuffer(bool wait);
  void audioLoop();
  // The simulated microphone's thread runs while the running session has such a microphone.
  void reconcileAudioThread();
  void applyPresetToInputs();

  mutable std::mutex mutex_;
  std::string preset_ = kCaptureSessionPresetHigh;
  std::vector<CaptureDeviceInputPtr> inputs_;
  std::vector<CaptureOutputPtr> outputs_;
  int configurationDepth_ = 0;
  std::atomic<bool> running_{false};
  double startTime_ = 0;
  std::int64_t audioSamples_ = 0;
  std::atomic<int> videoFrames_{0};
  std::atomic<int> missedFrames_{0};
  std::atomic<int> framesWithoutBuffer_{0};
  std::vector<CaptureDevicePtr> interrupted_;
  struct StartedSource {
    CaptureDevicePtr device;
    std::pair<int, int> size;
  };
  std::vector<StartedSource> startedLive_;  // under liveMutex_
  std::uint64_t connectObserver_ = 0;
  std::mutex liveMutex_;  // one start or stop of the real devices at a time

  std::mutex threadMutex_;        // one start or stop at a time
  std::mutex audioControlMutex_;  // one start or stop of the microphone's thread at a time
  std::thread audioThread_;       // under audioControlMutex_
  std::mutex audioMutex_;
  std::condition_variable audioWake_;
  bool stopAudio_ = false;
};
using CaptureSessionPtr = std::shared_ptr<CaptureSession>;

}  // namespace platform
