/*
 * Turns the UMBRIX_RENDER value into a render back end. decideBackend parses the value; for auto
 * it consults the cached EGL device survey before paying for a GL context probe. decideWithContext
 * applies the choice to what the probe found. make then builds the chosen back end, falling back
 * to the processor one when GLES creation fails under auto. selectBackendFromEnvironment runs this
 * chain with the real survey and probe, and makeSelectedBackend turns any remaining error into a
 * logged processor back end.
 */
#include "pipeline/render/backend_selection.h"

#include <cstdlib>

#include "pipeline/render/cpu_backend.h"
#include "pipeline/render/gles_backend.h"
#include "platform/base/log.h"

namespace umbrix::render {

std::optional<RenderChoice> parseRenderChoice(std::string_view value) {
  // An unset variable reaches here as an empty view, so unset, empty and "auto" behave alike.
  if (value.empty() || value == "auto") return RenderChoice::Auto;
  if (value == "cpu") return RenderChoice::Cpu;
  if (value == "gles") return RenderChoice::Gles;
  return std::nullopt;
}

DeviceSurvey surveyDevices(const platform::Result<std::vector<EglDeviceDescription>>& listed) {
  DeviceSurvey survey;
  // A failed listing keeps kind Unknown, which makes decideBackend go on to the context probe.
  if (!listed) {
    survey.detail = listed.error().message;
    return survey;
  }
  const std::vector<EglDeviceDescription>& devices = *listed;
  int software = 0;
  std::string hardware;
  for (const EglDeviceDescription& device : devices) {
    if (isSoftwareDevice(device)) {
      ++software;
    } else if (hardware.empty()) {
      // Only the first non-software device is named; a device without a node path still counts.
      hardware = device.node.empty() ? std::string("an EGL device") : device.node;
    }
  }
  // One hardware device outweighs any number of software ones.
  if (!hardware.empty()) {
    survey.kind = DeviceSurvey::Kind::Hardware;
    survey.detail = hardware;
  } else if (software > 0) {
    survey.kind = DeviceSurvey::Kind::Software;
    survey.detail = "EGL lists only software rasterisers";
  } else {
    survey.kind = DeviceSurvey::Kind::None;
    survey.detail = "EGL lists no device";
  }
  return survey;
}

namespace {

RenderDecision decideWithContext(RenderChoice choice, const GlesAvailability& gles) {
  RenderDecision d;
  // Cpu is the default, so the Cpu case and every unavailable auto case need no assignment.
  d.backend = RenderDecision::Backend::Cpu;
  switch (choice) {
    case RenderChoice::Cpu:
      break;
    case RenderChoice::Gles:
      if (!gles.available) {
        d.backend = RenderDecision::Backend::None;
        // An explicit gles never falls back at this stage; the None backend carries the reason.
        d.error = "UMBRIX_RENDER=gles: no usable OpenGL ES 2 over EGL: " + gles.error;
        break;
      }
      d.backend = RenderDecision::Backend::Gles;
      d.note = "OpenGL ES 2 on " + gles.renderer;
      break;
    case RenderChoice::Auto:
      if (!gles.available) {
        d.note = "processor back end (no OpenGL ES 2 over EGL: " + gles.error + ")";
      } else if (gles.software) {
        // Under auto a usable but software GL context is still turned down.
        d.note = "processor back end (the GL driver, " + gles.renderer +
                 ", is a software rasteriser and slower)";
      } else {
        d.backend = RenderDecision::Backend::Gles;
        d.note = "OpenGL ES 2 on " + gles.renderer;
      }
      break;
  }
  return d;
}

BackendSelection make(RenderDecision decision, RenderChoice choice) {
  BackendSelection result;
  result.note = std::move(decision.note);
  result.error = std::move(decision.error);
  // None means no back end at all; the caller sees only `error`.
  if (decision.backend == RenderDecision::Backend::None) return result;
  if (decision.backend == RenderDecision::Backend::Gles) {
    platform::Result<std::unique_ptr<Backend>> gles = makeGlesBackend();
    if (gles) {
      result.backend = std::move(*gles);
      return result;
    }
    // An explicit gles that opened in the probe but fails at creation becomes an error, and the
    // note is cleared because it described a back end that was never made.
    if (choice == RenderChoice::Gles) {
      result.note.clear();
      result.error = "UMBRIX_RENDER=gles: " + gles.error().message;
      return result;
    }
    // Under auto a failed creation falls through to the processor back end, and the note gives the
    // reason.
    result.note = "processor back end (" + gles.error().message + ")";
  }
  result.backend = makeCpuBackend();
  return result;
}

GlesAvailability probeGles() {
  GlesAvailability gles;
  const platform::Result<const GlesDeviceInfo*> info = glesDeviceInfo();
  if (info) {
    gles.available = true;
    gles.software = (*info)->software;
    gles.renderer = (*info)->renderer;
  } else {
    gles.error = info.error().message;
  }
  return gles;
}

// Listed once: every processing context asks again.
DeviceSurvey surveyEglDevices() {
  // Initialised once per process, thread-safely under C++ static initialisation, whatever the
  // number of callers.
  static const DeviceSurvey survey = [] { return surveyDevices(listEglDevices()); }();
  return survey;
}

}  // namespace

RenderDecision decideBackend(std::string_view variable, const std::function<DeviceSurvey()>& survey,
                             const std::function<GlesAvailability()>& probe) {
  const std::optional<RenderChoice> choice = parseRenderChoice(variable);
  if (!choice) {
    RenderDecision d;
    d.error = "UMBRIX_RENDER=";
    d.error += variable;
    d.error += ": not a render back end (cpu, gles or auto)";
    return d;
  }
  // The processor back end needs no probe: a plain cpu choice never opens EGL.
  if (*choice == RenderChoice::Cpu) return decideWithContext(*choice, GlesAvailability{});
  if (*choice == RenderChoice::Auto) {
    // Opening a context loads the GL driver (a software one costs a good part of a second and
    // its memory) only to turn it down: the device list answers first where it can.
    const DeviceSurvey devices = survey();
    // Unknown falls through to the probe because only a context can tell then.
    if (devices.kind == DeviceSurvey::Kind::None || devices.kind == DeviceSurvey::Kind::Software) {
      RenderDecision d;
      d.backend = RenderDecision::Backend::Cpu;
      d.note = "processor back end (no hardware GL device: " + devices.detail + ")";
      return d;
    }
  }
  // For example, unset with a hardware device listed: the probe runs, and a software renderer
  // still gives Cpu with a note.
  return decideWithContext(*choice, probe());
}

BackendSelection selectBackend(RenderChoice choice, const GlesAvailability& gles) {
  return make(decideWithContext(choice, gles), choice);
}

BackendSelection selectBackendFromEnvironment() {
  const char* value = std::getenv("UMBRIX_RENDER");
  const std::string_view text = value ? value : "";
  RenderDecision decision = decideBackend(text, surveyEglDevices, probeGles);
  // value_or only fills in for a bad value, and make returns early then, because decideBackend set
  // Backend::None.
  return make(std::move(decision), parseRenderChoice(text).value_or(RenderChoice::Auto));
}

std::unique_ptr<Backend> makeSelectedBackend() {
  BackendSelection selection = selectBackendFromEnvironment();
  if (selection.backend) return std::move(selection.backend);
  // The error was already reported at start-up; here it is only logged before falling back.
  platform::log("%s; drawing with the processor back end", selection.error.c_str());
  return makeCpuBackend();
}

}  // namespace umbrix::render
