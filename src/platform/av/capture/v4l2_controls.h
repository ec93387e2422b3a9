#pragma once
// A V4L2 camera's exposure, gain and torch controls: what the camera offers, the ranges the
// camera's modes may use, and the control values that carry out a manual exposure, automatic
// exposure or the torch. The arithmetic works on a description of the controls, so it is the
// same for a real device and for a table of known devices; readV4l2Controls() and
// writeV4l2Controls() talk to the device node.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/av/capture/capture_source.h"
#include "platform/base/result.h"

namespace platform {

struct V4l2Control {
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  std::int64_t step = 1;
  std::int64_t defaultValue = 0;
  // Menus: the indices the device offers. Integer menus (ISO): the values, and in menuIndices
  // the index of each (what the device is set to).
  std::vector<std::int64_t> menu;
  std::vector<std::int64_t> menuIndices;
};

// Control id (V4L2_CID_...) -> description, for the controls the device has.
using V4l2Controls = std::map<std::uint32_t, V4l2Control>;
// Control id -> value to set, in the order to set them.
using V4l2ControlValues = std::vector<std::pair<std::uint32_t, std::int64_t>>;

// The manual ranges: exposure from the absolute exposure control (100 µs units) where the
// exposure mode can be set to manual; sensitivity from the ISO control (ISO x 1000) or else
// the gain control, whose own units stand in for ISO.
ExposureRanges v4l2ExposureRanges(const V4l2Controls& controls);
bool v4l2HasTorch(const V4l2Controls& controls);
// Values for a manual exposure of `seconds` at `iso` (kept inside the device's ranges and
// steps), for automatic exposure, and for the torch.
V4l2ControlValues v4l2ManualExposure(const V4l2Controls& controls, double seconds, float iso);
V4l2ControlValues v4l2AutoExposure(const V4l2Controls& controls);
V4l2ControlValues v4l2Torch(const V4l2Controls& controls, bool on);

// The controls of the device node at `path`; an error (domain "camera", an errno code) naming
// the node when it cannot be opened.
Result<V4l2Controls> readV4l2Controls(const std::string& path);
// Sets the values in order; an error naming the first that failed.
Result<void> writeV4l2Controls(const std::string& path, const V4l2ControlValues& values);

}  // namespace platform
