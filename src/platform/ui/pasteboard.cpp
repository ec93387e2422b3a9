/*
 * Wraps the SDL clipboard, which exists only once SDL's video subsystem is up; failures are logged
 * or yield nothing.
 */
#include "platform/ui/pasteboard.h"

#include <SDL.h>

#include "platform/base/log.h"

namespace platform {

bool Pasteboard::setString(const std::string& text) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) {
    log("Could not copy to the clipboard: there is no window");
    return false;
  }
  if (SDL_SetClipboardText(text.c_str()) != 0) {
    log("Could not copy to the clipboard: %@", SDL_GetError());
    return false;
  }
  return true;
}

std::optional<std::string> Pasteboard::string() {
  if (!SDL_WasInit(SDL_INIT_VIDEO) || !SDL_HasClipboardText()) return std::nullopt;
  char* text = SDL_GetClipboardText();
  if (!text) return std::nullopt;
  // The text SDL allocated is copied out before SDL_free releases it.
  std::string copy = text;
  SDL_free(text);
  return copy;
}

}  // namespace platform
