#pragma once
// Which render back end draws the frame graph, chosen with UMBRIX_RENDER=cpu|gles|auto:
//   cpu   the processor back end;
//   gles  OpenGL ES 2 over EGL on whatever GL driver there is (also a software one); without a
//         usable EGL this is an error naming what is missing;
//   auto  (default, also when unset or empty) a hardware GL driver when one exists, never a
//         software rasteriser, which is slower than the processor back end; else the processor.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/render/render_backend.h"

namespace umbrix::render {

enum class RenderChoice { Cpu, Gles, Auto };

// nullopt for a value that is none of the three.
std::optional<RenderChoice> parseRenderChoice(std::string_view value);

struct BackendSelection {
  std::unique_ptr<Backend> backend;  // nullptr only when `error` is set
  std::string error;                 // what made the choice impossible
  std::string note;                  // why auto chose what it chose (empty for cpu)
};

// What the machine offers for GLES: whether a device opened, on which renderer, else why not.
struct GlesAvailability {
  bool available = false;
  bool software = false;
  std::string renderer;
  std::string error;
};

// The choice applied to what the machine offers.
BackendSelection selectBackend(RenderChoice choice, const GlesAvailability& gles);

// UMBRIX_RENDER applied to this machine. Checks once at start-up (an unusable explicit choice
// is an error then); contexts made later use the same choice.
BackendSelection selectBackendFromEnvironment();

// The back end for a new processing context: the environment's choice, else (an error, already
// reported at start-up) the processor back end, logged.
std::unique_ptr<Backend> makeSelectedBackend();

}  // namespace umbrix::render
