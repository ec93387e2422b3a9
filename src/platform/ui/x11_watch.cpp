#include "platform/ui/x11_watch.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
#include <cstdio>

#include "platform/base/log.h"

namespace platform::x11 {

#if defined(SDL_VIDEO_DRIVER_X11) && defined(UMBRIX_HAVE_X11)

namespace {

::Display* gDisplay = nullptr;
::Window gWindow = 0;
std::atomic<bool> gGone{false};
std::function<void()> gConnectionLost;
XErrorHandler gPreviousError = nullptr;
XIOErrorHandler gPreviousIOError = nullptr;
bool gWatching = false;

int onError(::Display* display, XErrorEvent* error) {
  const bool aboutWindow = error->resourceid == gWindow &&
                           (error->error_code == BadWindow || error->error_code == BadDrawable);
  if (aboutWindow) {
    // Every later request that draws into the destroyed window fails the same way: say it once.
    if (!gGone.exchange(true)) log("The window was destroyed from outside; the application ends");
    return 0;
  }
  char text[160] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  log("X error (ignored): %@, request %d.%d, resource 0x%lx", text,
      static_cast<int>(error->request_code), static_cast<int>(error->minor_code),
      static_cast<unsigned long>(error->resourceid));
  return 0;
}

int onIOError(::Display*) {
  // Xlib ends the process when this returns, so the application is finished from here.
  static bool once = false;
  if (once || !gConnectionLost) std::_Exit(1);
  once = true;
  gGone = true;
  log("The connection to the display was lost; the application ends");
  gConnectionLost();
  std::_Exit(1);  // connectionLost must not return
}

}  // namespace

bool watch(SDL_Window* window, std::function<void()> connectionLost) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  gDisplay = info.info.x11.display;
  gWindow = info.info.x11.window;
  gGone = false;
  gConnectionLost = std::move(connectionLost);
  gPreviousError = XSetErrorHandler(onError);
  gPreviousIOError = XSetIOErrorHandler(onIOError);
  gWatching = true;
  // The window's own DestroyNotify arrives as a window-system event.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return true;
}

void unwatch() {
  if (!gWatching) return;
  // Errors of requests still on their way (destroying a window that is gone already) arrive
  // here, not under the handler that ends the process.
  XSync(gDisplay, False);
  XSetErrorHandler(gPreviousError);
  XSetIOErrorHandler(gPreviousIOError);
  gConnectionLost = nullptr;
  gWatching = false;
}

bool windowGone() {
  return gGone;
}

void noteEvent(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || !event.syswm.msg ||
      event.syswm.msg->subsystem != SDL_SYSWM_X11)
    return;
  const XEvent& x = event.syswm.msg->msg.x11.event;
  if (x.type == DestroyNotify && x.xdestroywindow.window == gWindow && !gGone.exchange(true))
    log("The window was destroyed from outside; the application ends");
}

#else

bool watch(SDL_Window*, std::function<void()>) {
  return false;
}
void unwatch() {}
bool windowGone() {
  return false;
}
void noteEvent(const SDL_Event&) {}

#endif

}  // namespace platform::x11
