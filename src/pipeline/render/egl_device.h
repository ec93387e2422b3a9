#pragma once
// The process's one OpenGL ES 2 context, on an EGL display without a window (the surfaceless
// platform where the driver offers it, else the default display). Every GLES back end of the
// process shares it, so a texture made by one back end (the frame graph's) can be drawn by
// another (a movie writer's). A context is current on one thread at a time: work takes a Scope,
// which serialises it and makes the context current on the calling thread for its duration.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace umbrix::render {

struct GlesDeviceInfo {
  std::string renderer;  // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::string vendor;
  std::string version;
  std::string eglPlatform;  // "surfaceless" or "default"
  bool software = false;    // a software rasteriser (see isSoftwareRenderer)
  int maximumTextureSize = 0;
};

// True for the renderers that rasterise on the processor (Mesa's llvmpipe, softpipe and swrast,
// Google's SwiftShader): slower here than the processor back end itself.
bool isSoftwareRenderer(std::string_view renderer);

// One device EGL lists, as it describes itself before any GL driver is loaded.
struct EglDeviceDescription {
  std::string extensions;  // the device's EGL extension names, space-separated
  std::string node;        // its DRM render node (else device node) file, when it names one
};

// True for a device that rasterises on the processor (Mesa's, which says so with
// EGL_MESA_device_software). Any other device may have a hardware GL driver.
bool isSoftwareDevice(const EglDeviceDescription& device);

// The devices EGL lists (EGL_EXT_device_enumeration and EGL_EXT_device_query). Asking loads
// EGL's vendor libraries but no GL driver. An error ("render") when this EGL cannot list them.
platform::Result<std::vector<EglDeviceDescription>> listEglDevices();

class GlesDevice {
 public:
  // The process's device, opened on first use and kept for the life of the process. An error
  // ("render") naming what is missing when no usable EGL/GLES exists (the same every call).
  static platform::Result<std::shared_ptr<GlesDevice>> shared();

  ~GlesDevice();
  GlesDevice(const GlesDevice&) = delete;
  GlesDevice& operator=(const GlesDevice&) = delete;

  const GlesDeviceInfo& info() const { return info_; }

  // Holds the context current on the calling thread; nests on one thread.
  class Scope {
   public:
    explicit Scope(GlesDevice& device);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    GlesDevice& device_;
    std::unique_lock<std::recursive_mutex> lock_;
  };

  struct Handles;  // the EGL objects (egl_device.cpp)

 private:
  GlesDevice() = default;
  static platform::Result<std::shared_ptr<GlesDevice>> open();
  bool makeCurrent();
  void release();

  std::unique_ptr<Handles> handles_;
  GlesDeviceInfo info_;
  std::recursive_mutex mutex_;
  int depth_ = 0;  // nesting of Scopes on the thread holding mutex_
};

}  // namespace umbrix::render
