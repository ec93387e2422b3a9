#include "platform/ui/host.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/base/clock.h"
#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/run_loop.h"
#include "platform/base/stop_signals.h"
#include "platform/ui/application.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/text_field.h"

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

bool launchIfNeeded(const HostOptions& options) {
  Application& app = Application::shared();
  return app.hasLaunched() || app.launch(options.launch);
}

}  // namespace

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

int runWindow(const HostOptions& options) {
  Application& app = Application::shared();
  if (!launchIfNeeded(options)) return 1;
  // Ours rather than SDL's: a second signal then ends a quit that hangs.
  catchStopSignals();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    log("Could not open a window: %@", SDL_GetError());
    return 1;
  }
  Size points = app.keyWindow() ? app.keyWindow()->bounds().size
                                : Application::screenSizeFor(app.interfaceOrientation());
  // Fit the window on the display; the picture is drawn at the device's pixel scale and shown
  // scaled to the window.
  double zoom = 1.0;
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
    const double longest = std::max(points.width, points.height);
    zoom = std::min(1.0, (std::min(usable.w, usable.h) - 40) / longest);
    if (zoom <= 0.2) zoom = 1.0;
  }
  auto windowSize = [&](Size s) {
    return std::pair<int, int>(static_cast<int>(std::lround(s.width * zoom)),
                               static_cast<int>(std::lround(s.height * zoom)));
  };
  auto [w, h] = windowSize(points);
  SDL_Window* window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, w, h, SDL_WINDOW_SHOWN);
  if (!window) {
    log("Could not open a window: %@", SDL_GetError());
    SDL_Quit();
    return 1;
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
  app.setWindowSizeObserver([&](Size s) {
    points = s;
    auto [nw, nh] = windowSize(s);
    SDL_SetWindowSize(window, nw, nh);
  });

  SDL_Texture* texture = nullptr;
  int textureW = 0, textureH = 0;
  const long kMouseTouch = 1L << 41;
  bool mouseDown = false;
  bool quit = false;
  double lastFrame = 0;
  RunLoop& loop = RunLoop::main();
  auto toPoints = [&](double x, double y) { return Point{x / zoom, y / zoom}; };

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
      switch (event.type) {
        case SDL_QUIT:
          quit = true;
          break;
        case SDL_TEXTINPUT:
          if (win) win->insertText(event.text.text);
          break;
        case SDL_KEYDOWN: {
          const bool ctrl = (event.key.keysym.mod & KMOD_CTRL) != 0;
          const SDL_Keycode key = event.key.keysym.sym;
          if (!ctrl) {
            // Editing keys go to the text field being edited, if any.
            if (!win) break;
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
          if (key == SDLK_v) {
            if (win && win->firstResponder())
              if (auto pasted = Pasteboard::string()) win->insertText(*pasted);
          } else if (key == SDLK_q) {
            quit = true;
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
            case SDL_WINDOWEVENT_FOCUS_LOST:
              app.resignActive();
              break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
              app.becomeActive();
              break;
            case SDL_WINDOWEVENT_MINIMIZED:
            case SDL_WINDOWEVENT_HIDDEN:
              app.enterBackground();
              break;
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_SHOWN:
              app.enterForeground();
              break;
            default:
              break;
          }
          break;
        default:
          break;
      }
    }
    if (quit) break;
    loop.runOnce(0.008);

    const double now = realNow();
    if (now - lastFrame < 1.0 / 60) continue;
    lastFrame = now;
    SurfacePtr frame = app.renderScreen();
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
      SDL_RenderClear(renderer);
      SDL_RenderCopy(renderer, texture, nullptr, nullptr);
      SDL_RenderPresent(renderer);
    }
  }

  app.setWindowSizeObserver(nullptr);
  app.terminate();
  if (texture) SDL_DestroyTexture(texture);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}

}  // namespace platform
