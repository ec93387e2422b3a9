#pragma once
// The simulated low-light sensor behind the embedded camera devices. It renders a dim synthetic
// room (a lamp, a shelf of coloured books, a resolution chart, a red ball, a window with the
// moon) in linear light, slowly panning, integrates it over the exposure time, adds photon shot
// noise and read noise, applies the ISO gain, clips, encodes gamma and writes bi-planar 4:2:0
// (full or video range, BT.601) or BGRA pixels.
//
// Its lens focuses on the object under the focus point: the room's objects stand at different
// depths, and those away from the focused depth blur the more the farther they are from it. A new
// focus point is followed over a few frames, by the frames' own times, as a lens moves.
//
// The sensor is fixed in the device and mounted for landscape, like a phone's: the room stays
// upright for gravity, so where its "up" lies in the raw frame follows how the device is held.
// Held in portrait, "up" is at the raw frame's left edge and the camera's quarter turn to the
// right stands the picture upright. When the upright view is taller than wide the room is laid
// out for that shape, so its objects stay in the picture.
//
// Speed matters (it runs live beside the filter chain on a small machine): the scene is rendered
// once per frame size and pose, noise comes from fast generators (one per vector lane) whose
// bytes sum to a near-normal deviate, gamma encoding is a table lookup, and the exposure of a row
// runs a vector of pixels at a time. The blurred room is rendered with the scene too, at chroma
// resolution; a frame mixes it into each pixel by a weight its depth and the lens give. A frame
// and a scene are rendered in bands of rows on the shared concurrent queue's threads; each strip
// of a frame's rows has its own noise generators, so the pixels do not depend on the threads.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/capture/capture_types.h"
#include "platform/av/capture/noise_model.h"
#include "platform/base/device.h"
#include "platform/base/geometry.h"
#include "platform/media/media_time.h"
#include "platform/media/sample_buffer.h"

namespace platform {

// What a sensor can do; back and front sensors differ.
struct SensorTraits {
  std::string name;
  float minISO = 25;
  float maxISO = 1600;
  MediaTime minExposureDuration = MediaTime::make(1, 8000);
  MediaTime maxExposureDuration = MediaTime::make(1, 2);
  double photonFlux = 1500;      // electrons per second for a white patch at scene light 1
  double readNoise = 3.0;        // electrons
  double fullScaleAt100 = 4000;  // electrons that reach full scale at ISO 100
  // Session preset -> frame size; presets missing here are not supported.
  std::map<std::string, std::pair<int, int>> presetSizes;
  std::uint64_t seedSalt = 0;
};

struct SensorExposure {
  double duration = 1.0 / 30;  // seconds
  float iso = 100;
  bool torch = false;
  // Where the lens focuses: (0,0) top left to (1,1) bottom right of the upright picture.
  Point focus{0.5, 0.5};
};

// What a measurement asks of the simulated world. Each changes only what it names: a sensor
// without noise, given the same seed and the same calls, renders the same scene, pose, exposure
// and lens as a noisy one, so its frames are the noisy frames' ground truth.
struct SimulationOptions {
  bool noise = true;  // photon shot noise and read noise
  bool pan = true;    // the slow pan across the room; without it the view rests at the middle
  // Hand shake: the view wanders by a random walk of about this many pixels a frame (in steps
  // of two pixels, which keep the chroma aligned), drawn from the frame's index.
  double shakePixels = 0;
  // A textured box crossing the room from side to side at about 24 px a frame at 1080p.
  bool movingObject = false;
};

// Where "up" lies for a camera at `position` with the device held as `orientation`. The back
// sensor is upright with the device in landscape left (home button on the right), the front
// one in landscape right; a device lying flat or of unknown orientation counts as portrait.
SensorUp sensorUpFor(CaptureDevicePosition position, DeviceOrientation orientation);

class SimulatedSensor {
 public:
  SimulatedSensor(SensorTraits traits, std::uint64_t seed, double sceneLight,
                  SimulationOptions options = {});
  ~SimulatedSensor();
  const SensorTraits& traits() const { return traits_; }
  double sceneLight() const { return sceneLight_; }
  const SimulationOptions& options() const { return options_; }
  // At most how many threads of the shared concurrent queue a render and a scene's build use,
  // the calling one among them; 0 (the default) takes UMBRIX_THREADS, else one per core. The
  // pixels do not depend on it.
  void setThreadLimit(unsigned threads) { threadLimit_ = threads; }

  // Renders the frame seen at `sceneTime` (seconds; drives the slow pan and the lens) into `out`,
  // which decides the size and the pixel format, with the world's "up" at edge `up`. The noise
  // depends on the seed and `frameIndex` only, and the lens on the focus points and times of the
  // renders before, so the same calls in the same order give the same pixels.
  void render(MediaPixelBuffer& out, double sceneTime, const SensorExposure& exposure,
              std::uint64_t frameIndex, SensorUp up = SensorUp::Top) const;

  // The mean linear luminance the sensor sees (scene light and torch included), which the
  // automatic exposure meters.
  double meteredLuminance(bool torch) const;
  // The linear output level of a patch of linear luminance `l` at this exposure (no noise).
  double linearLevel(double l, const SensorExposure& exposure) const;
  // How noisy this exposure's values are (the torch changes the light, not the noise model).
  NoiseModel noiseModel(const SensorExposure& exposure) const;
  // Where the moving object is in a width x height frame with "up" at `up`, rendered at
  // `sceneTime` as frame `frameIndex` (the hand shake's step): its bounding box in the frame's
  // pixels, clipped to the frame; nullopt when it is off or out of the picture.
  std::optional<Rect> movingObjectBox(int width, int height, SensorUp up, double sceneTime,
                                      std::uint64_t frameIndex) const;
  // How far away (dioptres) the object is that a width x height frame with "up" at `up`,
  // rendered at `sceneTime`, shows at `point` of the upright picture: where the lens focuses.
  double depthAt(int width, int height, SensorUp up, double sceneTime, Point point) const;
  // The lens's focus (dioptres) after the last render; nullopt before the first.
  std::optional<double> focusDioptres() const;
  // What a phone's automatic exposure picks: the exposure time capped at `maxVideoDuration`
  // for smooth video, the ISO raised up to the sensor's maximum; a dark scene stays dark.
  SensorExposure autoExposureTarget(bool torch, double maxVideoDuration = 1.0 / 30) const;

 private:
  struct Scene;
  std::shared_ptr<const Scene> sceneFor(int width, int height, SensorUp up) const;
  std::shared_ptr<const Scene> buildScene(int width, int height, SensorUp up) const;
  unsigned threadCount() const;
  // Moves the lens towards `target` dioptres up to `time`; returns where it is.
  double moveLens(double target, double time) const;

  // The frame's origin in its scene, the pan and the shake included.
  std::pair<int, int> frameOrigin(const Scene& scene, double sceneTime,
                                  std::uint64_t frameIndex) const;
  std::pair<int, int> shakeAt(std::uint64_t frameIndex, int border) const;

  SensorTraits traits_;
  std::uint64_t seed_;
  double sceneLight_;
  SimulationOptions options_;
  std::atomic<unsigned> threadLimit_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const Scene>> scenes_;  // most recent first
  struct Lens {
    double time = 0;      // scene time of the last render
    double dioptres = 0;  // where it focuses
  };
  mutable std::optional<Lens> lens_;  // set by the first render
};

}  // namespace platform
