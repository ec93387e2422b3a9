#pragma once
// Real cameras and microphones through GStreamer: device discovery and hot-plug with a device
// monitor, and sources whose frames and sound come out of an appsink.
//
// Cameras (a V4L2 webcam, a PipeWire or libcamera camera), GStreamer source descriptions and
// movie files all end in the same tail: converted only as far as needed into NV12 or YUY2,
// scaled to the asked size, and copied into bi-planar 4:2:0 buffers. Microphones, descriptions
// and a movie's sound end in mono 16-bit PCM at 44.1 kHz. Buffer times on the pipeline's clock
// are mapped onto the process clock, so that sound and picture from different pipelines (and
// the simulated devices) share one time line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/av/capture/capture_source.h"

struct _GstDevice;

namespace platform::gst {

// Initialises GStreamer once; an error saying why when it cannot be.
Result<void> initialize();

struct FoundDevice {
  std::string id;    // the V4L2 node where there is one, else the system's node name
  std::string name;  // for people
  std::string path;  // the V4L2 node (cameras), empty when unknown
  MediaType type = MediaType::Video;
  CaptureDevicePosition position = CaptureDevicePosition::Unspecified;
  std::vector<std::string> formats;        // "YUY2 640x480", "MJPG 1280x720", ...
  std::vector<std::pair<int, int>> sizes;  // the frame sizes the camera offers
  std::shared_ptr<_GstDevice> device;
};

// The cameras (Video) or microphones (Audio) the system has now.
std::vector<FoundDevice> discover(MediaType type);
// Watches for devices coming and going from now on (once per process): a device of a source
// made here that comes back is handed to that source, and kCaptureDeviceWasConnected- or
// kCaptureDeviceWasDisconnectedNotification is posted with its id as userInfo "device".
void watchDevices();

VideoSourcePtr makeDeviceVideoSource(const FoundDevice& device, CaptureDevicePosition position);
AudioSourcePtr makeDeviceAudioSource(const FoundDevice& device);
// A GStreamer source description ("videotestsrc pattern=ball"); an error when it cannot be
// built or gives no picture (sound).
Result<VideoSourcePtr> makePipelineVideoSource(const std::string& description);
Result<AudioSourcePtr> makePipelineAudioSource(const std::string& description);
// A movie played in a loop at its own rate: its picture, its sound.
Result<VideoSourcePtr> makeFileVideoSource(const std::string& path);
Result<AudioSourcePtr> makeFileAudioSource(const std::string& path);

// Where a buffer lies on the process clock: `hostNow` less how long ago the pipeline's clock
// (now at `clockNow`, nanoseconds) reached the buffer's time `bufferClockTime`.
double hostTimeOfBuffer(double hostNow, std::uint64_t clockNow, std::uint64_t bufferClockTime);

// Times of consecutive sound buffers: each follows on exactly from the last, so that the sound
// has neither gaps nor overlaps, unless the clocks put a buffer further away than `tolerance`
// (a stall, a loop of the movie): then the time line starts again from there.
class AudioTimeline {
 public:
  explicit AudioTimeline(double tolerance = 0.1) : tolerance_(tolerance) {}
  MediaTime next(double mappedStart, int frames, int sampleRate);

 private:
  double tolerance_;
  bool started_ = false;
  int rate_ = 0;
  std::int64_t position_ = 0;  // in samples at rate_
};

}  // namespace platform::gst
