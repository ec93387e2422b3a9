#pragma once
// The short click a photo makes. It plays on a queue of its own, so a slow or absent sound
// server never holds up the main thread; where there is no sound server, or the default output
// is muted, nothing is heard and nothing is logged but a diagnostic line.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/dispatch.h"

namespace platform {

// Where the click goes: the system's sound server, or a stand-in in tests.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Whether the sound would be heard: a server is there and its default output is not muted.
  virtual bool audible() = 0;
  // Plays 16-bit mono samples at `rate` and returns once they are played; false when it could
  // not.
  virtual bool play(const std::vector<std::int16_t>& samples, int rate) = 0;
};

// The PulseAudio server of the session (PipeWire serves the same protocol); never started on
// demand, and given up on after a short wait.
std::shared_ptr<SoundOutput> makePulseSoundOutput();

class ShutterSound {
 public:
  static ShutterSound& shared();
  explicit ShutterSound(std::shared_ptr<SoundOutput> output);

  // Queues the click and returns at once.
  void play();
  // Waits until the clicks queued so far are done (tests).
  void waitUntilIdle();
  // The clicks that reached an audible output.
  std::uint64_t heard() const { return heard_; }
  void setOutput(std::shared_ptr<SoundOutput> output);

  // The click: a short burst of decaying noise with a low thump, like a shutter's leaf.
  static std::vector<std::int16_t> clickSamples(int rate);
  static constexpr int kRate = 48000;
  static constexpr double kSeconds = 0.08;

 private:
  std::shared_ptr<SoundOutput> output_;  // used on the queue only
  std::atomic<std::uint64_t> heard_{0};
  SerialQueue queue_{"org.umbrix.shutter-sound"};
};

}  // namespace platform
