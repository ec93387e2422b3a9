#include "platform/av/capture/capture_source.h"

namespace platform {

Result<MediaPixelBufferPtr> VideoSource::captureStill(const StillRequest&) {
  // A real camera's photo is its newest frame.
  if (MediaPixelBufferPtr pixels = latestFrame()) return pixels;
  return Error{kMediaErrorDomain, kMediaErrorDeviceNotConnected,
               "no frame has come from " + traits().name};
}

}  // namespace platform
