/*
 * Opens one process-wide OpenGL ES 2 context through EGL and records what it runs on: renderer,
 * vendor, version, maximum texture size and whether the renderer is software. It prefers the
 * surfaceless platform and falls back to the default display. shared() opens it once and hands
 * every caller the same result, whether that is the device or the error. Drawing code works inside
 * a Scope, which holds the device mutex, makes the context current when the outermost Scope begins
 * and releases it when that Scope ends. listEglDevices separately lists EGL devices with their
 * extensions and DRM node files, without creating a context.
 */
#include "pipeline/render/egl_device.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/base/log.h"

namespace umbrix::render {

// Owned by the device and freed in its destructor. display is reset to EGL_NO_DISPLAY when
// eglInitialize fails, which tells the destructor there is nothing to tear down.
struct GlesDevice::Handles {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;  // a 1x1 pbuffer only where surfaceless contexts are not
};

namespace {

// Matches whole space-separated names only, so "EGL_EXT_device_drm" is not found in
// "EGL_EXT_device_drm_render_node". A null list, as from a failed query, counts as having no
// extensions.
bool hasExtension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::string eglErrorText(const char* what, EGLint error) {
  char code[16];
  // Prints the code as at least four hex digits: 12289 becomes "0x3001", giving "eglInitialize
  // failed (EGL error 0x3001)".
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(error));
  std::string text = what;
  text += " failed (EGL error ";
  text += code;
  text += ")";
  return text;
}

std::string eglErrorText(const char* what) {
  // eglGetError also clears the thread's EGL error, so this must run right after the failing call.
  return eglErrorText(what, eglGetError());
}

// The EGL call `what` failed: its error code, and `more` after the text when it says why.
platform::Error eglFailure(const char* what, const std::string& more = {}) {
  // Read once, so the same code goes into both the Error's number and its text.
  const EGLint code = eglGetError();
  return platform::Error{"render", code, eglErrorText(what, code) + more};
}

platform::Error renderError(std::string message) {
  return platform::Error{"render", 0, std::move(message)};
}

std::string glString(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text ? std::string(text) : std::string();
}

}  // namespace

bool isSoftwareRenderer(std::string_view renderer) {
  // Lowercased first so the match ignores case: "Mesa LLVMpipe" matches "llvmpipe". An empty
  // renderer string matches nothing and counts as hardware.
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "swiftshader", "software"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

bool isSoftwareDevice(const EglDeviceDescription& device) {
  return hasExtension(device.extensions.c_str(), "EGL_MESA_device_software");
}

platform::Result<std::vector<EglDeviceDescription>> listEglDevices() {
  std::vector<EglDeviceDescription> devices;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // Enumeration needs either the base extension alone or both the enumeration and query
  // extensions.
  const bool enumeration = hasExtension(clientExtensions, "EGL_EXT_device_base") ||
                           (hasExtension(clientExtensions, "EGL_EXT_device_enumeration") &&
                            hasExtension(clientExtensions, "EGL_EXT_device_query"));
  auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto queryDeviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!enumeration || !queryDevices || !queryDeviceString) {
    return renderError("EGL cannot list its devices (no EGL_EXT_device_enumeration)");
  }
  EGLint count = 0;
  // The first call passes no array and only asks how many devices there are.
  if (!queryDevices(0, nullptr, &count) || count < 0) return eglFailure("eglQueryDevicesEXT");
  std::vector<EGLDeviceEXT> handles(static_cast<std::size_t>(count));
  if (count > 0 && !queryDevices(count, handles.data(), &count)) {
    return eglFailure("eglQueryDevicesEXT");
  }
  // The second call may store fewer handles than were asked for and updates count, so the list is
  // trimmed to what was filled.
  handles.resize(static_cast<std::size_t>(std::max<EGLint>(count, 0)));
  for (EGLDeviceEXT handle : handles) {
    EglDeviceDescription device;
    const char* extensions = queryDeviceString(handle, EGL_EXTENSIONS);
    if (extensions) device.extensions = extensions;
    // Asking for a file the device has no extension for is an EGL error: ask only for those.
    const char* node = nullptr;
    if (hasExtension(extensions, "EGL_EXT_device_drm_render_node")) {
      node = queryDeviceString(handle, EGL_DRM_RENDER_NODE_FILE_EXT);
    }
    // Falls back to the primary device file when there is no render node, or when querying it
    // returned null.
    if (!node && hasExtension(extensions, "EGL_EXT_device_drm")) {
      node = queryDeviceString(handle, EGL_DRM_DEVICE_FILE_EXT);
    }
    if (node) device.node = node;
    devices.push_back(std::move(device));
  }
  return devices;
}

platform::Result<std::shared_ptr<GlesDevice>> GlesDevice::shared() {
  // Opened once: a machine without EGL does not get asked again for each context. Never
  // closed: frames may still be drawn while the process exits, and terminating EGL unloads the
  // driver under the memory it keeps.
  static std::mutex mutex;
  static bool tried = false;
  // Allocated with new and never deleted, so the cached result outlives static destruction at
  // exit. A failed open is cached too, and later callers get the same error.
  static auto* device = new platform::Result<std::shared_ptr<GlesDevice>>(nullptr);
  std::lock_guard lock(mutex);
  if (!tried) {
    tried = true;
    *device = open();
  }
  return *device;
}

platform::Result<std::shared_ptr<GlesDevice>> GlesDevice::open() {
  std::shared_ptr<GlesDevice> device(new GlesDevice());
  device->handles_ = std::make_unique<Handles>();
  Handles& h = *device->handles_;

  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) {
      // Passing EGL_DEFAULT_DISPLAY with the surfaceless platform opens a display that needs no
      // window system.
      h.display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      device->info_.eglPlatform = "surfaceless";
    }
  }
  if (h.display == EGL_NO_DISPLAY) {
    h.display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    device->info_.eglPlatform = "default";
  }
  if (h.display == EGL_NO_DISPLAY) {
    return renderError(
        "no EGL display: neither the surfaceless platform (EGL_MESA_platform_surfaceless) nor a "
        "default display is available (install an EGL driver, e.g. Mesa's libegl-mesa0)");
  }
  EGLint major = 0, minor = 0;
  if (!eglInitialize(h.display, &major, &minor)) {
    platform::Error error =
        eglFailure("eglInitialize",
                   " on the " + device->info_.eglPlatform +
                       " EGL display (no EGL driver for this machine: install e.g. libegl-mesa0)");
    // Cleared so the destructor does not make current on, or terminate, a display that never
    // initialised.
    h.display = EGL_NO_DISPLAY;
    return error;
  }
  if (!eglBindAPI(EGL_OPENGL_ES_API)) {
    return eglFailure("eglBindAPI(EGL_OPENGL_ES_API)", ": the EGL driver offers no OpenGL ES");
  }
  const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE,
                                     EGL_DONT_CARE, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglChooseConfig(h.display, configAttributes, &config, 1, &configs) || configs < 1) {
    return renderError("no EGL configuration renders OpenGL ES 2 (EGL_OPENGL_ES2_BIT)");
  }
  const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  h.context = eglCreateContext(h.display, config, EGL_NO_CONTEXT, contextAttributes);
  if (h.context == EGL_NO_CONTEXT) {
    return eglFailure("eglCreateContext for OpenGL ES 2");
  }
  const char* displayExtensions = eglQueryString(h.display, EGL_EXTENSIONS);
  // Without surfaceless contexts, eglMakeCurrent needs a surface, so a 1x1 pbuffer stands in for
  // one.
  if (!hasExtension(displayExtensions, "EGL_KHR_surfaceless_context")) {
    const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    h.surface = eglCreatePbufferSurface(h.display, config, pbufferAttributes);
    if (h.surface == EGL_NO_SURFACE) {
      return eglFailure(
          "the display has no EGL_KHR_surfaceless_context and eglCreatePbufferSurface");
    }
  }
  // glGetString and glGetIntegerv need a current context.
  if (!device->makeCurrent()) {
    return eglFailure("eglMakeCurrent of the OpenGL ES 2 context");
  }
  GlesDeviceInfo& info = device->info_;
  info.renderer = glString(GL_RENDERER);
  info.vendor = glString(GL_VENDOR);
  info.version = glString(GL_VERSION);
  info.software = isSoftwareRenderer(info.renderer);
  GLint size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  info.maximumTextureSize = size;
  // Released before the checks and the return, so the context is not left current on this thread
  // and any thread can later take it through a Scope.
  device->release();
  // On failure the shared_ptr drops the device, and the destructor frees the context and
  // terminates the display.
  if (info.renderer.empty() || size <= 0) {
    return renderError("the OpenGL ES 2 context answers no GL_RENDERER or GL_MAX_TEXTURE_SIZE");
  }
  return device;
}

GlesDevice::~GlesDevice() {
  if (!handles_ || handles_->display == EGL_NO_DISPLAY) return;
  eglMakeCurrent(handles_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (handles_->surface != EGL_NO_SURFACE) eglDestroySurface(handles_->display, handles_->surface);
  if (handles_->context != EGL_NO_CONTEXT) eglDestroyContext(handles_->display, handles_->context);
  eglTerminate(handles_->display);
}

bool GlesDevice::makeCurrent() {
  // surface is EGL_NO_SURFACE when surfaceless contexts are supported, which binds the context
  // with no drawable.
  return eglMakeCurrent(handles_->display, handles_->surface, handles_->surface,
                        handles_->context) == EGL_TRUE;
}

void GlesDevice::release() {
  // Another thread can only take the context once this one has let it go.
  eglMakeCurrent(handles_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

GlesDevice::Scope::Scope(GlesDevice& device) : device_(device), lock_(device.mutex_) {
  // depth_ counts nested Scopes. Only the first makes the context current, and a failure is only
  // logged, so the Scope still runs.
  if (device_.depth_++ == 0 && !device_.makeCurrent()) {
    platform::log("%s", eglErrorText("eglMakeCurrent").c_str());
  }
}

GlesDevice::Scope::~Scope() {
  // The body runs before the lock_ member is destroyed, so the context is released while the mutex
  // is still held.
  if (--device_.depth_ == 0) device_.release();
}

}  // namespace umbrix::render
