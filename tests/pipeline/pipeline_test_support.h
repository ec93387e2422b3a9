/*
 * Drives one frame through a pipeline graph and records what comes out. Picture holds tightly
 * packed RGBA rows at four bytes per pixel. FrameSource uploads a Picture into a framebuffer from
 * the shared cache and hands it to each non-ignored target, giving rotation, size, framebuffer and
 * then a frame-ready call, all inside one run on the video processing queue. RecordingInput logs
 * every call it receives and reads each delivered framebuffer back into a Picture. runThrough
 * links source, stage and sink, pushes one frame, unlinks them and returns the sink's last frame.
 */
#pragma once
// A frame source that plays the camera's part and a sink that records what reaches it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/vizel_context.h"
#include "pipeline/vizel_framebuffer_cache.h"
#include "pipeline/vizel_input.h"
#include "pipeline/vizel_output.h"

namespace pipelinetest {

using namespace umbrix;

// Defaults to opaque black; the defaulted == compares all four channels.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Channels print as ints, because a uint8_t would stream as a character.
inline std::ostream& operator<<(std::ostream& out, const Rgba& p) {
  return out << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

// A picture: rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  Picture() = default;
  // The size_t cast makes w * h * 4 multiply in size_t rather than int. The loop writes fill into
  // every pixel.
  Picture(int w, int h, Rgba fill = {}) : width(w), height(h), rgba(std::size_t(w) * h * 4) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) set(x, y, fill);
  }
  // No bounds check. The offset is (y * width + x) * 4, so (2, 1) in a 3-wide picture starts at
  // byte 20.
  Rgba at(int x, int y) const {
    const std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, Rgba c) {
    std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
};

// Plays frames into the graph the way the camera does, on the processing queue.
class FrameSource : public VizelOutput {
 public:
  // Order matters here. Each target gets its rotation and size before its framebuffer, and every
  // target gets the framebuffer before any target is told the frame is ready.
  void pushFrame(const Picture& picture, VizelRotationMode rotation = kVizelNoRotation,
                 platform::MediaTime time = platform::MediaTime::make(1, 30)) {
    runSynchronouslyOnVideoProcessingQueue([&] {
      auto& cache = VizelContext::sharedImageProcessingContext().framebufferCache();
      const platform::Size size{double(picture.width), double(picture.height)};
      outputFramebuffer_ = cache.fetchFramebufferForSize(size, outputTextureOptions_, true);
      // A failed ASSERT inside the lambda returns from the lambda only, which skips the upload and
      // the targets.
      ASSERT_TRUE(outputFramebuffer_);
      outputFramebuffer_->uploadPixels(picture.rgba.data(), std::size_t(picture.width) * 4,
                                       umbrix::render::PixelLayout::RGBA);
      forEachTargetExceptIgnored([&](const VizelInputPtr& target, int index) {
        target->setInputRotation(rotation, index);
        target->setInputSize(size, index);
        setInputFramebufferForTarget(target, index);
      });
      // lastFramebuffer keeps a reference for tests after the source unlocks and drops its own.
      lastFramebuffer = outputFramebuffer_;
      outputFramebuffer_->unlock();
      outputFramebuffer_.reset();
      forEachTargetExceptIgnored([&](const VizelInputPtr& target, int index) {
        target->newFrameReadyAtTime(time, index);
      });
    });
  }
  VizelFramebufferPtr lastFramebuffer;
};

// Records everything an input is told; keeps a copy of each frame's pixels.
class RecordingInput : public VizelInput {
 public:
  // Time and index are logged on every call, but pixels only when a framebuffer is held. The
  // framebuffer is then unlocked and cleared, so a later frame-ready call without a new
  // framebuffer records no picture.
  void newFrameReadyAtTime(const platform::MediaTime& time, int index) override {
    frameTimes.push_back(time);
    frameIndices.push_back(index);
    if (framebuffer) {
      Picture p(framebuffer->texture().width(), framebuffer->texture().height());
      framebuffer->texture().readRGBA(p.rgba.data(), std::size_t(p.width) * 4);
      frames.push_back(std::move(p));
      framebuffersSeen.push_back(framebuffer.get());
      framebuffer->unlock();
      framebuffer.reset();
    }
  }
  // Locks the new framebuffer before unlocking the old one, so passing the same framebuffer again
  // never lets its count fall to zero in between. A null argument just releases the one held.
  void setInputFramebuffer(const VizelFramebufferPtr& fb, int index) override {
    framebufferIndices.push_back(index);
    if (fb) fb->lock();
    if (framebuffer) framebuffer->unlock();
    framebuffer = fb;
  }
  void setInputSize(platform::Size size, int) override { sizes.push_back(size); }
  void setInputRotation(VizelRotationMode rotation, int) override { rotations.push_back(rotation); }
  void endProcessing() override { ++endProcessingCount; }
  // Returns ignoreUpdates, which tests may set.
  bool shouldIgnoreUpdatesToThisTarget() const override { return ignoreUpdates; }

  VizelFramebufferPtr framebuffer;
  std::vector<Picture> frames;
  std::vector<const VizelFramebuffer*> framebuffersSeen;
  std::vector<platform::MediaTime> frameTimes;
  std::vector<int> frameIndices;
  std::vector<int> framebufferIndices;
  std::vector<platform::Size> sizes;
  std::vector<VizelRotationMode> rotations;
  int endProcessingCount = 0;
  bool ignoreUpdates = false;
};

// Runs one frame through `stage` and returns what came out.
template <typename Stage>
Picture runThrough(const std::shared_ptr<Stage>& stage, const Picture& input,
                   VizelRotationMode rotation = kVizelNoRotation) {
  // Both links are undone after the push, so the stage can be reused. When no frame reached the
  // sink, the call records a test failure and returns an empty Picture.
  auto source = std::make_shared<FrameSource>();
  auto sink = std::make_shared<RecordingInput>();
  source->addTarget(stage);
  stage->addTarget(sink);
  source->pushFrame(input, rotation);
  source->removeAllTargets();
  stage->removeTarget(sink);
  if (sink->frames.empty()) {
    ADD_FAILURE() << "no frame came out";
    return {};
  }
  return sink->frames.back();
}

}  // namespace pipelinetest
