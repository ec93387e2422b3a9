#pragma once
// The OpenGL ES 2 back end: the programs of shaders.h drawn by the GL driver into textures of
// the process's one EGL context (egl_device.h). Textures live in the driver, so bytes() is
// nullptr: callers read pixels back with readRGBA and fill them with upload.

#include <memory>
#include <string>

#include "pipeline/render/render_backend.h"

namespace umbrix::render {

struct GlesDeviceInfo;

// nullptr when no usable EGL/GLES exists; `error` then names what is missing.
std::unique_ptr<Backend> makeGlesBackend(std::string& error);

// What the GLES back end runs on (renderer, software or not), or nullptr with `error`.
const GlesDeviceInfo* glesDeviceInfo(std::string& error);

}  // namespace umbrix::render
