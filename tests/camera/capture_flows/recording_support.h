#pragma once
// Feeding a recording camera controller on demand, as a camera delivering in real time would.

#include <thread>

#include "camera/camera_controller.h"
#include "pipeline/vizel_context.h"
#include "writer/vizel_movie_writer.h"

namespace cameratest {

using namespace umbrix;

// Frames through the controller's chain, each with `audioBuffersPerFrame` buffers of sound and
// each after the movie writer (while recording) could take the last one.
inline void deliverRecordedFrames(CameraController& controller, int count,
                                  int audioBuffersPerFrame) {
  auto session = controller.videoCamera()->captureSession();
  for (int i = 0; i < count; ++i) {
    if (auto writer = controller.movieWriter(); writer && controller.isRecording()) {
      writer->movieWriterContext().runSynchronously([] {});
      while (!writer->assetWriterVideoInput()->isReadyForMoreMediaData() &&
             writer->assetWriter()->status() == platform::AssetWriterStatus::Writing)
        std::this_thread::yield();
    }
    session->deliverVideoFrames(1);
    session->deliverAudioBuffers(audioBuffersPerFrame);
    runSynchronouslyOnVideoProcessingQueue([] {});
  }
}

}  // namespace cameratest
