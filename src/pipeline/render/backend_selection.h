#pragma once
// Which render back end draws the frame graph, chosen with UMBRIX_RENDER=cpu|gles|auto:
//   cpu   the processor back end;
//   gles  OpenGL ES 2 over EGL on whatever GL driver there is (also a software one); without a
//         usable EGL this is an error naming what is missing;
//   auto  (default, also when unset or empty) a hardware GL driver when one exists, never a
//         software rasteriser, which is slower than the processor back end; else the processor.
//         Whether one may exist is asked of EGL's device list first, which loads no GL driver:
//         a machine that lists only software devices (or none) is answered without opening one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/render/egl_device.h"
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

// What the machine offers for GLES once a context is made: whether a device opened, on which
// renderer, else why not.
struct GlesAvailability {
  bool available = false;
  bool software = false;
  std::string renderer;
  std::string error;
};

// What EGL's device list says, before any GL driver is loaded.
struct DeviceSurvey {
  enum class Kind {
    Unknown,   // EGL cannot list devices: only a context tells
    None,      // EGL lists no device
    Software,  // only software rasterisers
    Hardware,  // at least one device that may have a hardware driver
  };
  Kind kind = Kind::Unknown;
  std::string detail;  // what the list held, or why there is none, for the note
};

// The survey of a device list, or of the reason EGL could not list its devices.
DeviceSurvey surveyDevices(const platform::Result<std::vector<EglDeviceDescription>>& listed);

// The decision, before any back end is made.
struct RenderDecision {
  enum class Backend { Cpu, Gles, None };  // None: `error` says why
  Backend backend = Backend::None;
  std::string note;
  std::string error;
};

// UMBRIX_RENDER's value (empty when unset) applied to the machine. `survey` and `probe` (which
// opens the GL device) are asked only when the answer depends on them, each at most once.
RenderDecision decideBackend(std::string_view variable, const std::function<DeviceSurvey()>& survey,
                             const std::function<GlesAvailability()>& probe);

// The choice applied to what a GL context offers (no device survey).
BackendSelection selectBackend(RenderChoice choice, const GlesAvailability& gles);

// UMBRIX_RENDER applied to this machine. Checks once at start-up (an unusable explicit choice
// is an error then); contexts made later use the same choice.
BackendSelection selectBackendFromEnvironment();

// The back end for a new processing context: the environment's choice, else (an error, already
// reported at start-up) the processor back end, logged.
std::unique_ptr<Backend> makeSelectedBackend();

}  // namespace umbrix::render
