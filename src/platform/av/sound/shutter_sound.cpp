/*
 * Plays a short made-up shutter click through the PulseAudio server, on a serial queue that
 * ShutterSound owns. Before each click the output checks whether the default sink can be heard. A
 * missing server, a failed connection, a muted sink or no answer in time each skip the click. The
 * samples come from fixed-seed noise and a decaying tone, so at one rate every click is the same,
 * and heard_ counts the clicks the output reports as played. setOutput swaps the output on the
 * same queue, so plays queued after it use the new one.
 */
#include "platform/av/sound/shutter_sound.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "platform/base/log_debug.h"

namespace platform {

namespace {

// How long a sound server may take to answer before the click is given up.
constexpr auto kServerWait = std::chrono::milliseconds(1500);

class PulseSoundOutput final : public SoundOutput {
 public:
  bool audible() override {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Umbrix Camera");
    // muted starts true, so a sink list that ends without an entry counts as silent.
    bool muted = true;
    bool answered = false;
    // Never start a server for a click: where none runs, there is no sound device to play on.
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        runUntil(loop, [&] { return settled(pa_context_get_state(context)); }) &&
        pa_context_get_state(context) == PA_CONTEXT_READY) {
      // The C callback takes a single void*, so both flags travel in one struct on this stack
      // frame, which outlives the operation.
      struct Answer {
        bool* muted;
        bool* answered;
      } answer{&muted, &answered};
      pa_operation* op = pa_context_get_sink_info_by_name(
          context, "@DEFAULT_SINK@",
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* a = static_cast<Answer*>(data);
            // The end-of-list call marks the answer; entries before it set muted.
            if (eol) {
              *a->answered = true;
              return;
            }
            if (info) *a->muted = info->mute != 0;
          },
          &answer);
      if (op) {
        // The result of runUntil is ignored: on timeout answered stays false, so audible returns
        // false.
        runUntil(loop, [&] { return answered; });
        pa_operation_unref(op);
      }
    } else {
      debug("No sound server for the shutter sound");
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    if (answered && muted) debug("The sound output is muted: no shutter sound");
    return answered && !muted;
  }

  bool play(const std::vector<std::int16_t>& samples, int rate) override {
    // Signed 16-bit samples in the machine's byte order, one channel, at `rate`.
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(rate), 1};
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Umbrix Camera", PA_STREAM_PLAYBACK, nullptr,
                                      "Shutter", &sampleFormat, nullptr, nullptr, &error);
    if (!stream) {
      debug("The shutter sound could not be played: %@", pa_strerror(error));
      return false;
    }
    // Draining waits until the server has played the samples, so play holds the queue for as long
    // as the click lasts.
    const bool ok =
        pa_simple_write(stream, samples.data(), samples.size() * sizeof samples[0], &error) >= 0 &&
        pa_simple_drain(stream, &error) >= 0;
    if (!ok) debug("The shutter sound could not be played: %@", pa_strerror(error));
    pa_simple_free(stream);
    return ok;
  }

 private:
  static bool settled(pa_context_state_t state) {
    return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED ||
           state == PA_CONTEXT_TERMINATED;
  }
  // Serves the loop until `done` or the server's time is up.
  template <typename Done>
  static bool runUntil(pa_mainloop* loop, Done done) {
    // The deadline covers the whole wait; each prepare lets the poll block for at most 50 ms (the
    // argument is in microseconds).
    const auto end = std::chrono::steady_clock::now() + kServerWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<SoundOutput> makePulseSoundOutput() {
  return std::make_shared<PulseSoundOutput>();
}

ShutterSound& ShutterSound::shared() {
  static ShutterSound sound(makePulseSoundOutput());
  return sound;
}

ShutterSound::ShutterSound(std::shared_ptr<SoundOutput> output) : output_(std::move(output)) {}

void ShutterSound::setOutput(std::shared_ptr<SoundOutput> output) {
  queue_.async([this, output = std::move(output)] { output_ = output; });
}

void ShutterSound::play() {
  queue_.async([this] {
    // Audibility is asked again for every click, since the sink can be muted between clicks.
    if (!output_ || !output_->audible()) return;
    if (output_->play(clickSamples(kRate), kRate)) ++heard_;
  });
}

void ShutterSound::waitUntilIdle() {
  queue_.sync([] {});
}

std::vector<std::int16_t> ShutterSound::clickSamples(int rate) {
  const auto n = static_cast<std::size_t>(std::lround(rate * kSeconds));
  std::vector<std::int16_t> samples(n);
  std::minstd_rand noise(7);  // the same click every time
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // A sharp attack, a fast decay; the thump rings a little longer than the rustle.
    const double rustle = uniform(noise) * std::exp(-t / 0.008);
    const double thump = std::sin(2 * M_PI * 180 * t) * std::exp(-t / 0.02);
    // Ramps the last 5 ms down to nothing so the click does not end in a step: at 48000 Hz that is
    // the last 240 samples, and the final one is scaled by 1/240.
    const double fade = std::min(1.0, static_cast<double>(n - i) / (rate * 0.005));
    const double v = (0.55 * rustle + 0.45 * thump) * fade;
    // Clamped, then scaled to 20000 rather than the 16-bit limit of 32767.
    samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 20000));
  }
  return samples;
}

}  // namespace platform
