#pragma once
// The OpenGL ES 2 back end: the programs of shaders.h drawn by the GL driver into textures of
// the process's one EGL context (egl_device.h). Textures live in the driver, so bytes() is
// nullptr: callers read pixels back with readRGBA and fill them with upload.

#include <memory>
#include <string>

#include "pipeline/render/render_backend.h"
#include "platform/base/result.h"

namespace umbrix::render {

struct GlesDeviceInfo;

// An error ("render") naming what is missing when no usable EGL/GLES exists.
platform::Result<std::unique_ptr<Backend>> makeGlesBackend();

// What the GLES back end runs on (renderer, software or not), or why there is none.
platform::Result<const GlesDeviceInfo*> glesDeviceInfo();

}  // namespace umbrix::render
