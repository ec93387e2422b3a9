#pragma once
// The window's X connection, watched so that its end is an ordinary way for the window to go:
// a window destroyed from outside (`xdotool windowclose`, a compositor) or a display that goes
// away (the session ends) lets the application finish what it does, instead of Xlib's default
// handlers ending the process with status 1. Kept apart from the host so that Xlib's macros
// (None, Bool, Status) stay out of the rest of the code. Without X11 (Wayland) nothing is watched.

#include <functional>

struct SDL_Window;
union SDL_Event;

namespace platform::x11 {

// Starts watching `window`'s X display: X protocol errors are logged, not fatal; one about the
// window itself marks it gone. When the connection to the display is lost, `connectionLost`
// runs (once) and must not return: Xlib cannot carry on after that. False when the window is
// not an X11 one.
bool watch(SDL_Window* window, std::function<void()> connectionLost);
// Stops watching once the errors of the requests made so far have arrived (the previous
// handlers come back). Call it before the display is closed (SDL_Quit).
void unwatch();
// Whether the window has gone: destroyed (its DestroyNotify came) or named by an X error as
// no longer existing.
bool windowGone();
// Looks at a window-system event (SDL_SYSWMEVENT) for the window's destruction.
void noteEvent(const SDL_Event& event);

}  // namespace platform::x11
