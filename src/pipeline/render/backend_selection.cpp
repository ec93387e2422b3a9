#include "pipeline/render/backend_selection.h"

#include <cstdlib>

#include "pipeline/render/cpu_backend.h"
#include "pipeline/render/egl_device.h"
#include "pipeline/render/gles_backend.h"
#include "platform/base/log.h"

namespace umbrix::render {

std::optional<RenderChoice> parseRenderChoice(std::string_view value) {
  if (value.empty() || value == "auto") return RenderChoice::Auto;
  if (value == "cpu") return RenderChoice::Cpu;
  if (value == "gles") return RenderChoice::Gles;
  return std::nullopt;
}

BackendSelection selectBackend(RenderChoice choice, const GlesAvailability& gles) {
  BackendSelection result;
  auto useGles = [&] {
    std::string error;
    result.backend = makeGlesBackend(error);
    if (!result.backend) result.error = error;
    return result.backend != nullptr;
  };
  switch (choice) {
    case RenderChoice::Cpu:
      break;
    case RenderChoice::Gles:
      if (!gles.available) {
        result.error = "UMBRIX_RENDER=gles: no usable OpenGL ES 2 over EGL: " + gles.error;
        return result;
      }
      if (useGles()) result.note = "OpenGL ES 2 on " + gles.renderer;
      return result;
    case RenderChoice::Auto:
      if (!gles.available) {
        result.note = "processor back end (no OpenGL ES 2 over EGL: " + gles.error + ")";
      } else if (gles.software) {
        result.note = "processor back end (the GL driver, " + gles.renderer +
                      ", is a software rasteriser and slower)";
      } else if (useGles()) {
        result.note = "OpenGL ES 2 on " + gles.renderer;
        return result;
      } else {
        result.note = "processor back end (" + result.error + ")";
        result.error.clear();
      }
      break;
  }
  result.backend = makeCpuBackend();
  return result;
}

namespace {

GlesAvailability probeGles() {
  GlesAvailability gles;
  if (const GlesDeviceInfo* info = glesDeviceInfo(gles.error)) {
    gles.available = true;
    gles.software = info->software;
    gles.renderer = info->renderer;
  }
  return gles;
}

}  // namespace

BackendSelection selectBackendFromEnvironment() {
  const char* value = std::getenv("UMBRIX_RENDER");
  const std::string_view text = value ? value : "";
  const std::optional<RenderChoice> choice = parseRenderChoice(text);
  if (!choice) {
    BackendSelection result;
    std::string error = "UMBRIX_RENDER=";
    error += text;
    error += ": not a render back end (cpu, gles or auto)";
    result.error = error;
    return result;
  }
  // The processor back end needs no probe: a plain cpu choice never opens EGL.
  return selectBackend(*choice, *choice == RenderChoice::Cpu ? GlesAvailability{} : probeGles());
}

std::unique_ptr<Backend> makeSelectedBackend() {
  BackendSelection selection = selectBackendFromEnvironment();
  if (selection.backend) return std::move(selection.backend);
  platform::log("%s; drawing with the processor back end", selection.error.c_str());
  return makeCpuBackend();
}

}  // namespace umbrix::render
