#include "platform/ui/host.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/run_loop.h"
#include "platform/base/stop_signals.h"
#include "platform/ui/application.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/text_field.h"
#include "platform/ui/x11_watch.h"

namespace platform {

namespace {

double realNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void settle(double seconds) {
  const double end = realNow() + seconds;
  RunLoop& loop = RunLoop::main();
  loop.drain();
  while (realNow() < end) loop.runOnce(std::min(0.02, std::max(0.0, end - realNow())));
  loop.drain();
}

// The window icon: a dark lens with a green ring, drawn rather than loaded so it always exists.
SurfacePtr drawIcon(int size) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  cairo_t* cr = cairo_create(surface.get());
  const double c = size / 2.0;
  roundedRectPath(cr, Rect::make(0, 0, size, size), size * 0.22);
  cairo_set_source_rgb(cr, 0.08, 0.09, 0.1);
  cairo_fill(cr);
  cairo_arc(cr, c, c, size * 0.32, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 0.2, 0.85, 0.35);
  cairo_set_line_width(cr, size * 0.08);
  cairo_stroke(cr);
  cairo_arc(cr, c, c, size * 0.16, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, 0.55, 1.0, 0.6);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

DeviceOrientation turned(DeviceOrientation o, bool left) {
  // Counter-clockwise order of the device: portrait, landscape left, upside down, landscape right.
  static const DeviceOrientation ring[] = {
      DeviceOrientation::Portrait, DeviceOrientation::LandscapeLeft,
      DeviceOrientation::PortraitUpsideDown, DeviceOrientation::LandscapeRight};
  int i = 0;
  for (int k = 0; k < 4; ++k)
    if (ring[k] == o) i = k;
  return ring[(i + (left ? 1 : 3)) % 4];
}

bool waitUntilReady(const HostOptions& options) {
  if (!options.contentReady) return true;
  const double end = realNow() + options.readyTimeoutSeconds;
  RunLoop& loop = RunLoop::main();
  while (!options.contentReady()) {
    if (realNow() >= end) return false;
    loop.runOnce(0.02);
  }
  // Let the main queue take the last frame into the views before they are drawn.
  loop.drain();
  return true;
}

// The longest the window system's teardown and the process's own end may take once the
// application has finished.
constexpr double kTeardownSeconds = 10;

// Ends the process with `status` if it is still there after `seconds`.
void endWithinSeconds(double seconds, int status) {
  std::thread([seconds, status] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr,
                 "umbrix: the window system did not let go within %g s; ending without it\n",
                 seconds);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }).detach();
}

bool launchIfNeeded(const HostOptions& options) {
  Application& app = Application::shared();
  return app.hasLaunched() || app.launch(options.launch);
}

}  // namespace

std::optional<DisplayInfo> primaryDisplay() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::nullopt;
  std::optional<DisplayInfo> found;
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(0, &mode) == 0 && mode.w > 0 && mode.h > 0)
    found = DisplayInfo{mode.w, mode.h};
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return found;
}

int runHeadless(const HostOptions& options) {
  Application& app = Application::shared();
  if (!launchIfNeeded(options)) return 1;
  if (options.screenshot) {
    settle(options.settleSeconds);
    const bool ready = waitUntilReady(options);
    const bool written = app.writeScreenshot(*options.screenshot);
    if (written) std::fprintf(stderr, "umbrix: wrote %s\n", options.screenshot->c_str());
    if (!ready)
      std::fprintf(stderr, "umbrix: %s did not arrive within %g s; the screenshot lacks it\n",
                   options.contentReadyDescription.c_str(), options.readyTimeoutSeconds);
    // The application ends here as after any run: its delegate gets to stop what runs on.
    app.terminate();
    return written && ready ? 0 : 1;
  }
  catchStopSignals();
  RunLoop& loop = RunLoop::main();
  while (!stopSignal() && !loop.quitRequested()) loop.runOnce(0.05);
  app.terminate();
  return 0;
}

namespace {

// Where the screen's picture lies in a window of w × h: as large as fits, centred, with black
// bands along the other side.
SDL_Rect letterbox(int w, int h, Size points) {
  if (points.width <= 0 || points.height <= 0 || w <= 0 || h <= 0) return SDL_Rect{0, 0, w, h};
  const double zoom = std::min(w / points.width, h / points.height);
  const int pw = std::max(1, static_cast<int>(std::lround(points.width * zoom)));
  const int ph = std::max(1, static_cast<int>(std::lround(points.height * zoom)));
  return SDL_Rect{(w - pw) / 2, (h - ph) / 2, pw, ph};
}

// The keys that act on the screen on top (while no text field is edited).
std::optional<KeyCommand> keyCommandFor(SDL_Keycode key) {
  switch (key) {
    case SDLK_SPACE:
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return KeyCommand::Shutter;
    case SDLK_ESCAPE:
      return KeyCommand::Back;
    case SDLK_LEFT:
      return KeyCommand::PreviousPage;
    case SDLK_RIGHT:
      return KeyCommand::NextPage;
    case SDLK_DELETE:
      return KeyCommand::Delete;
    default:
      return std::nullopt;
  }
}

}  // namespace

int runWindow(const HostOptions& options) {
  Application& app = Application::shared();
  if (!launchIfNeeded(options)) return 1;
  // Ours rather than SDL's: a second signal then ends a quit that hangs.
  catchStopSignals();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // The software renderer below blits into the window's own surface. Left to itself, SDL backs
  // that surface with an OpenGL texture, which loads a GL driver (Mesa's llvmpipe where there
  // is no hardware) only to show a finished picture, and unloads it again at SDL_Quit.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    log("Could not open a window: %@", SDL_GetError());
    return 1;
  }
  const bool desktop = Device::isDesktop();
  SDL_Rect usable;
  const bool knowsDisplay =
      SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0;
  // A desktop window opens at a size of its own on the display, a point to a pixel, and is laid
  // out again whenever the user resizes it.
  if (desktop && options.fitDesktopWindowToDisplay && knowsDisplay) {
    SDL_DisplayMode mode;
    const DisplayInfo display = SDL_GetDesktopDisplayMode(0, &mode) == 0
                                    ? DisplayInfo{mode.w, mode.h}
                                    : DisplayInfo{usable.w, usable.h};
    app.resizeWindow(Device::desktopWindowSizeFor(display));
  }
  Size points = app.keyWindow() ? app.keyWindow()->bounds().size
                                : Application::screenSizeFor(app.interfaceOrientation());
  // The first size fits the display; the user may resize or maximise the window after that,
  // and the screen is scaled to fit it (a desktop window's is laid out for it instead).
  double zoom = 1.0;
  if (knowsDisplay && !desktop) {
    const double longest = std::max(points.width, points.height);
    zoom = std::min(1.0, (std::min(usable.w, usable.h) - 40) / longest);
    if (zoom <= 0.2) zoom = 1.0;
  }
  auto windowSize = [&](Size s) {
    return std::pair<int, int>(static_cast<int>(std::lround(s.width * zoom)),
                               static_cast<int>(std::lround(s.height * zoom)));
  };
  auto [w, h] = windowSize(points);
  SDL_Window* window =
      SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                       SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
  if (!window) {
    log("Could not open a window: %@", SDL_GetError());
    SDL_Quit();
    return 1;
  }
  if (desktop) {
    const Size least = Device::desktopMinimumWindowSize();
    SDL_SetWindowMinimumSize(window, static_cast<int>(least.width), static_cast<int>(least.height));
  } else {
    SDL_SetWindowMinimumSize(window, 160, 160);
  }
  // The picture is drawn by Cairo; presenting it needs no more than a software blit, and
  // leaves no graphics driver loaded (and unloaded again at exit) for that.
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (!renderer) renderer = SDL_CreateRenderer(window, -1, 0);
  if (!renderer) {
    log("Could not draw into the window: %@", SDL_GetError());
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 1;
  }
  {
    SurfacePtr icon = drawIcon(64);
    SDL_Surface* iconSurface = SDL_CreateRGBSurfaceWithFormatFrom(
        cairo_image_surface_get_data(icon.get()), 64, 64, 32,
        cairo_image_surface_get_stride(icon.get()), SDL_PIXELFORMAT_ARGB8888);
    if (iconSurface) {
      SDL_SetWindowIcon(window, iconSurface);
      SDL_FreeSurface(iconSurface);
    }
  }
  x11::watch(window, [&app, &options] {
    // The display is gone: nothing can be drawn or closed any more, but what the application
    // does (a recording) is finished and filed before the process ends.
    app.setWindowSizeObserver(nullptr);
    app.terminate();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(options.exitStatus ? options.exitStatus() : 0);
  });
  bool dirty = true;  // something may have changed since the picture shown
  app.setWindowSizeObserver([&](Size s) {
    // The device turned: the window turns with it unless the user sized it (maximised, full
    // screen), where the turned screen is fitted into the same window.
    const bool sized = (SDL_GetWindowFlags(window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN |
                                                      SDL_WINDOW_FULLSCREEN_DESKTOP)) != 0;
    if (!sized) {
      int ww = 0, wh = 0;
      SDL_GetWindowSize(window, &ww, &wh);
      // Keep the user's size along the longer side.
      const double longest = std::max(points.width, points.height);
      if (longest > 0) zoom = std::max(ww, wh) / longest;
      auto [nw, nh] = windowSize(s);
      SDL_SetWindowSize(window, nw, nh);
    }
    points = s;
    dirty = true;
  });

  SDL_Texture* texture = nullptr;
  int textureW = 0, textureH = 0;
  SurfacePtr frame;  // drawn into again at each redraw
  const long kMouseTouch = 1L << 41;
  bool mouseDown = false;
  bool quit = false;
  bool hidden = false;
  double lastFrame = 0;
  long shownMinute = -1;
  std::uint64_t shownChanges = displayChanges();
  RunLoop& loop = RunLoop::main();
  // Window coordinates to the screen's points, through the letterbox.
  auto toPoints = [&](double x, double y) {
    int ww = 0, wh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    const SDL_Rect r = letterbox(ww, wh, points);
    return Point{(x - r.x) * points.width / std::max(1, r.w),
                 (y - r.y) * points.height / std::max(1, r.h)};
  };

  // Text input (and with it a phone's on-screen keyboard) is on only while a text field is
  // being edited.
  SDL_StopTextInput();
  bool textInput = false;

  while (!quit && !stopSignal() && !loop.quitRequested()) {
    {
      Window* win = app.keyWindow();
      const bool editing = win && win->firstResponder();
      if (editing != textInput) {
        textInput = editing;
        if (editing) {
          SDL_StartTextInput();
        } else {
          SDL_StopTextInput();
        }
      }
    }
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      Window* win = app.keyWindow();
      if (event.type != SDL_SYSWMEVENT) dirty = true;
      switch (event.type) {
        case SDL_QUIT:
          quit = true;
          break;
        case SDL_SYSWMEVENT:
          x11::noteEvent(event);
          break;
        case SDL_TEXTINPUT:
          if (win) win->insertText(event.text.text);
          break;
        case SDL_KEYDOWN: {
          const bool ctrl = (event.key.keysym.mod & KMOD_CTRL) != 0;
          const SDL_Keycode key = event.key.keysym.sym;
          if (!ctrl) {
            if (key == SDLK_F11) {
              const bool full = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                                SDL_WINDOW_FULLSCREEN_DESKTOP;
              SDL_SetWindowFullscreen(window, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
              break;
            }
            if (!win) break;
            if (win->firstResponder()) {
              // Editing keys go to the text field being edited.
              if (key == SDLK_BACKSPACE) {
                win->deleteBackward();
              } else if (key == SDLK_DELETE) {
                win->deleteForward();
              } else if (key == SDLK_LEFT) {
                win->moveCaret(CaretMove::Left);
              } else if (key == SDLK_RIGHT) {
                win->moveCaret(CaretMove::Right);
              } else if (key == SDLK_HOME) {
                win->moveCaret(CaretMove::Home);
              } else if (key == SDLK_END) {
                win->moveCaret(CaretMove::End);
              } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
                win->returnKey();
              } else if (key == SDLK_ESCAPE) {
                win->escapeKey();
              }
              break;
            }
            const auto command = keyCommandFor(key);
            // A held key repeats only page turns: one press is one photo or one start/stop.
            const bool pages =
                command == KeyCommand::PreviousPage || command == KeyCommand::NextPage;
            if (command && (!event.key.repeat || pages) && !mouseDown)
              win->handleKeyCommand(*command);
            break;
          }
          if (key == SDLK_v) {
            if (win && win->firstResponder())
              if (auto pasted = Pasteboard::string()) win->insertText(*pasted);
          } else if (key == SDLK_q) {
            quit = true;
          } else if (desktop && (key == SDLK_LEFT || key == SDLK_RIGHT || key == SDLK_UP ||
                                 key == SDLK_DOWN)) {
            // A desktop window is not a device to turn.
          } else if (key == SDLK_LEFT || key == SDLK_RIGHT) {
            DeviceOrientation now = Device::orientation();
            if (now == DeviceOrientation::Unknown || now == DeviceOrientation::FaceUp ||
                now == DeviceOrientation::FaceDown)
              now = DeviceOrientation::Portrait;
            app.deviceOrientationDidChange(turned(now, key == SDLK_LEFT));
          } else if (key == SDLK_UP) {
            app.deviceOrientationDidChange(DeviceOrientation::Portrait);
          } else if (key == SDLK_DOWN) {
            app.deviceOrientationDidChange(DeviceOrientation::PortraitUpsideDown);
          }
          break;
        }
        case SDL_MOUSEWHEEL: {
          if (event.wheel.which == SDL_TOUCH_MOUSEID || !win || mouseDown) break;
          // SDL counts up (away from the user) as positive; content moves the other way.
          const double flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
          int mx = 0, my = 0;
          SDL_GetMouseState(&mx, &my);
          win->scrollWheel(toPoints(mx, my), flip * event.wheel.x, -flip * event.wheel.y);
          break;
        }
        case SDL_MOUSEBUTTONDOWN:
          if (event.button.which == SDL_TOUCH_MOUSEID || event.button.button != SDL_BUTTON_LEFT)
            break;
          mouseDown = true;
          if (win)
            win->sendTouch(kMouseTouch, TouchPhase::Began,
                           toPoints(event.button.x, event.button.y));
          break;
        case SDL_MOUSEMOTION:
          if (event.motion.which == SDL_TOUCH_MOUSEID || !mouseDown) break;
          if (win)
            win->sendTouch(kMouseTouch, TouchPhase::Moved,
                           toPoints(event.motion.x, event.motion.y));
          break;
        case SDL_MOUSEBUTTONUP:
          if (event.button.which == SDL_TOUCH_MOUSEID || event.button.button != SDL_BUTTON_LEFT ||
              !mouseDown)
            break;
          mouseDown = false;
          if (win)
            win->sendTouch(kMouseTouch, TouchPhase::Ended,
                           toPoints(event.button.x, event.button.y));
          break;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
          if (!win) break;
          int ww = 0, wh = 0;
          SDL_GetWindowSize(window, &ww, &wh);
          const Point p = toPoints(event.tfinger.x * ww, event.tfinger.y * wh);
          const long id = static_cast<long>(event.tfinger.fingerId & 0xffffffff);
          const TouchPhase phase = event.type == SDL_FINGERDOWN ? TouchPhase::Began
                                   : event.type == SDL_FINGERUP ? TouchPhase::Ended
                                                                : TouchPhase::Moved;
          win->sendTouch(id, phase, p);
          break;
        }
        case SDL_WINDOWEVENT:
          switch (event.window.event) {
            case SDL_WINDOWEVENT_SIZE_CHANGED:
              // The screens are laid out again for the window's new size, a point a pixel.
              if (desktop &&
                  app.resizeWindow(Size{double(event.window.data1), double(event.window.data2)}))
                points = Device::mainScreenSize();
              break;
            case SDL_WINDOWEVENT_FOCUS_LOST:
              app.resignActive();
              break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
              app.becomeActive();
              break;
            case SDL_WINDOWEVENT_MINIMIZED:
            case SDL_WINDOWEVENT_HIDDEN:
              hidden = true;
              app.enterBackground();
              break;
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_MAXIMIZED:
              if (hidden) {
                hidden = false;
                app.enterForeground();
                // A window manager may give the focus back before the window shows again.
                if (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) app.becomeActive();
              }
              break;
            default:
              break;
          }
          break;
        default:
          break;
      }
    }
    if (quit || x11::windowGone()) break;
    // Hidden, nothing is drawn and the loop only wakes for its timers and the window's events.
    if (loop.runOnce(hidden ? 0.05 : 0.008) > 0) dirty = true;
    if (hidden) continue;

    // Redrawn only when something may have changed: input, work on the main thread, a new
    // camera picture, an animation in flight, the status bar's fade or clock.
    const std::uint64_t changes = displayChanges();
    if (changes != shownChanges || View::animationsInFlight() || app.statusBarChanges(shownMinute))
      dirty = true;
    const double now = realNow();
    if (!dirty || now - lastFrame < 1.0 / 60) continue;
    lastFrame = now;
    dirty = false;
    shownChanges = changes;
    shownMinute = Application::currentMinute();
    frame = app.renderScreen(0, std::move(frame));
    const int fw = cairo_image_surface_get_width(frame.get());
    const int fh = cairo_image_surface_get_height(frame.get());
    if (!texture || fw != textureW || fh != textureH) {
      if (texture) SDL_DestroyTexture(texture);
      texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  fw, fh);
      textureW = fw;
      textureH = fh;
    }
    if (texture) {
      SDL_UpdateTexture(texture, nullptr, cairo_image_surface_get_data(frame.get()),
                        cairo_image_surface_get_stride(frame.get()));
      int ow = 0, oh = 0;
      SDL_GetRendererOutputSize(renderer, &ow, &oh);
      const SDL_Rect target = letterbox(ow, oh, points);
      SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
      SDL_RenderClear(renderer);
      SDL_RenderCopy(renderer, texture, nullptr, &target);
      SDL_RenderPresent(renderer);
    }
  }

  app.setWindowSizeObserver(nullptr);
  app.terminate();
  frame.reset();
  // What the application does is finished and filed by now. Closing the window system's side
  // must not keep the process: a close that hangs ends it anyway.
  endWithinSeconds(kTeardownSeconds, options.exitStatus ? options.exitStatus() : 0);
  if (x11::windowGone()) {
    // Destroyed from outside: SDL's teardown would wait for the window's own events (an unmap
    // a window manager never sends for a window that is gone). The connection closes with the
    // process.
    return 0;
  }
  if (texture) SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  x11::unwatch();
  SDL_Quit();
  return 0;
}

}  // namespace platform
