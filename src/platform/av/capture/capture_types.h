#pragma once
// Shared names of the capture layer: media types, positions, modes, session presets, errors.

#include <cstdint>
#include <string>

#include "platform/base/result.h"
#include "platform/media/media_type.h"

namespace platform {

enum class CaptureDevicePosition : std::int64_t { Unspecified = 0, Back = 1, Front = 2 };

enum class CaptureDeviceType { BuiltInWideAngleCamera, BuiltInMicrophone };

enum class ExposureMode { Locked = 0, AutoExpose = 1, ContinuousAutoExposure = 2, Custom = 3 };
enum class FocusMode { Locked = 0, AutoFocus = 1, ContinuousAutoFocus = 2 };
enum class TorchMode { Off = 0, On = 1, Auto = 2 };

inline constexpr const char* kCaptureSessionPresetPhoto = "AVCaptureSessionPresetPhoto";
inline constexpr const char* kCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";
inline constexpr const char* kCaptureSessionPreset640x480 = "AVCaptureSessionPreset640x480";
inline constexpr const char* kCaptureSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";
inline constexpr const char* kCaptureSessionPreset1920x1080 = "AVCaptureSessionPreset1920x1080";
inline constexpr const char* kCaptureSessionPreset3840x2160 = "AVCaptureSessionPreset3840x2160";
// The camera's own picture: a movie's size, a camera's "High" size; never cropped or scaled to
// another shape.
inline constexpr const char* kCaptureSessionPresetInputPriority =
    "AVCaptureSessionPresetInputPriority";

// The media framework's error domain and the codes the capture layer reports.
inline constexpr const char* kMediaErrorDomain = "AVFoundationErrorDomain";
enum MediaErrorCode : int {
  kMediaErrorUnknown = -11800,
  kMediaErrorSessionNotRunning = -11803,
  kMediaErrorDeviceNotConnected = -11814,
  kMediaErrorMaximumStillImageCaptureRequestsExceeded = -11830,
  kMediaErrorOperationInterrupted = -11847,  // a photo cancelled before it was done
};

// The edge of a camera frame that the world's "up" points to.
enum class SensorUp { Top, Left, Bottom, Right };
// The pixel-buffer attachment that says where "up" lies in a frame: "top", "left", "bottom" or
// "right". A frame without one is upright, as real cameras and movies deliver theirs.
inline constexpr const char* kFrameUpKey = "FrameUp";

// The capture layer's errors: of kMediaErrorDomain with a MediaErrorCode, unless they come from
// below it (files, V4L2).
using CaptureError = Error;

}  // namespace platform
