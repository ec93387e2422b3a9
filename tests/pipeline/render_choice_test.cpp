// Choosing the render back end: UMBRIX_RENDER's values against what EGL's device list and a GL
// context say, and that `auto` on a machine without a hardware GL device loads no GL driver.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pipeline/render/backend_selection.h"

using namespace umbrix::render;

namespace {

using Kind = DeviceSurvey::Kind;

// The GL driver files mapped into this process (Mesa's DRI drivers and the LLVM they use).
std::set<std::string> glDriversMapped() {
  // Reads this process's memory map. The file path runs from the first '/' to the end of the line,
  // and lines without one (anonymous mappings) are skipped. The set keeps each library once even
  // when several of its segments are mapped.
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t path = line.find('/');
    if (path == std::string::npos) continue;
    const std::string file = line.substr(path);
    if (file.find("_dri.so") != std::string::npos || file.find("libgallium") != std::string::npos ||
        file.find("libLLVM") != std::string::npos) {
      files.insert(file);
    }
  }
  return files;
}

// Sets UMBRIX_RENDER for one scope and puts back the earlier value, or removes the variable, when
// the scope ends.
class ScopedRenderVariable {
 public:
  explicit ScopedRenderVariable(const char* value) {
    if (const char* old = std::getenv("UMBRIX_RENDER")) saved_ = old;
    setenv("UMBRIX_RENDER", value, 1);
  }
  ~ScopedRenderVariable() {
    if (saved_.empty()) {
      unsetenv("UMBRIX_RENDER");
    } else {
      setenv("UMBRIX_RENDER", saved_.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};

}  // namespace

TEST(RenderChoice, EachValueAgainstWhatTheDevicesAndTheContextSay) {
  // Each fixture's second field is the text that the decision's note or error is expected to
  // quote.
  const DeviceSurvey none{Kind::None, "EGL lists no device"};
  const DeviceSurvey software{Kind::Software, "EGL lists only software rasterisers"};
  const DeviceSurvey hardware{Kind::Hardware, "/dev/dri/renderD128"};
  const DeviceSurvey unlisted{Kind::Unknown, "EGL cannot list its devices"};
  const GlesAvailability noContext{false, false, "", "eglInitialize failed"};
  const GlesAvailability llvmpipe{true, true, "llvmpipe (LLVM 15.0.6, 256 bits)", ""};
  // This differs from llvmpipe only in its second flag and its driver name.
  const GlesAvailability radeon{true, false, "AMD Radeon RX 6600 (navi23)", ""};
  using B = RenderDecision::Backend;
  // Each row fixes the variable and what the survey and probe callbacks return, then gives the
  // expected backend, whether each callback runs exactly once or never, and a phrase the note, or
  // the error when there is no backend, must contain.
  const struct {
    const char* name;
    const char* variable;
    DeviceSurvey devices;
    GlesAvailability context;
    B backend;
    bool surveyed, probed;  // whether the device list and a context were asked
    const char* mentioned;  // in the note, or in the error when there is no back end
  } cases[] = {
      {"cpu never asks EGL", "cpu", hardware, radeon, B::Cpu, false, false, ""},
      {"unset, software only", "", software, llvmpipe, B::Cpu, true, false, "software"},
      {"auto, no device", "auto", none, noContext, B::Cpu, true, false, "no device"},
      {"auto, software only", "auto", software, llvmpipe, B::Cpu, true, false, "software"},
      {"auto, hardware", "auto", hardware, radeon, B::Gles, true, true, "Radeon"},
      // A device that lists as hardware but has no driver: the context finds the rasteriser.
      {"auto, hardware listed, software driven", "auto", hardware, llvmpipe, B::Cpu, true, true,
       "llvmpipe"},
      {"auto, hardware listed, no context", "auto", hardware, noContext, B::Cpu, true, true,
       "eglInitialize"},
      {"auto, devices not listed", "auto", unlisted, llvmpipe, B::Cpu, true, true, "llvmpipe"},
      {"auto, devices not listed, hardware", "auto", unlisted, radeon, B::Gles, true, true,
       "Radeon"},
      // An explicit gles takes whatever driver there is, the software one included.
      {"gles, software only", "gles", software, llvmpipe, B::Gles, false, true, "llvmpipe"},
      {"gles, hardware", "gles", hardware, radeon, B::Gles, false, true, "Radeon"},
      {"gles, no context", "gles", none, noContext, B::None, false, true, "UMBRIX_RENDER=gles"},
      {"not a back end", "vulkan", hardware, radeon, B::None, false, false, "UMBRIX_RENDER=vulkan"},
      {"names are lower case", "GLES", hardware, radeon, B::None, false, false,
       "cpu, gles or auto"},
  };
  // The callbacks count their calls through the captured counters, which is how the test sees
  // whether the device list and a context were asked for.
  for (const auto& c : cases) {
    int surveys = 0, probes = 0;
    const RenderDecision d = decideBackend(
        c.variable,
        [&] {
          ++surveys;
          return c.devices;
        },
        [&] {
          ++probes;
          return c.context;
        });
    EXPECT_EQ(d.backend, c.backend) << c.name << ": " << d.note << d.error;
    EXPECT_EQ(surveys, c.surveyed ? 1 : 0) << c.name;
    EXPECT_EQ(probes, c.probed ? 1 : 0) << c.name;
    // The phrase is looked for in the error when no backend is chosen and in the note otherwise; a
    // chosen backend must also leave the error empty.
    const std::string& text = c.backend == B::None ? d.error : d.note;
    EXPECT_NE(text.find(c.mentioned), std::string::npos) << c.name << ": " << text;
    if (c.backend != B::None) {
      EXPECT_TRUE(d.error.empty()) << c.name << ": " << d.error;
    }
  }
}

TEST(RenderChoice, DeviceListsAsMesaAndOtherDriversDescribeThem) {
  // The first field is the device's extension list and the second the device file, which may be
  // empty.
  const EglDeviceDescription mesaSoftware{"EGL_MESA_device_software", ""};
  const EglDeviceDescription mesaGpu{
      "EGL_EXT_device_drm EGL_EXT_device_drm_render_node EGL_EXT_device_query_name",
      "/dev/dri/renderD128"};
  const EglDeviceDescription nvidia{"EGL_NV_device_cuda EGL_EXT_device_drm", "/dev/dri/card0"};
  const EglDeviceDescription unnamed{"", ""};
  // Extension names are whole words: a longer name that starts like the software one is not it.
  const EglDeviceDescription lookalike{"EGL_MESA_device_software_x EGL_EXT_device_drm", ""};
  // Rows cover a failed listing (Unknown), an empty list (None), only Mesa's software device
  // (Software), and any other device (Hardware) wherever it sits in the list. The detail names the
  // device file, or says "EGL device" when there is none.
  const struct {
    const char* name;
    bool listed;
    std::vector<EglDeviceDescription> devices;
    Kind kind;
    const char* mentioned;
  } cases[] = {
      {"not listed", false, {}, Kind::Unknown, "no EGL_EXT_device_enumeration"},
      {"empty list", true, {}, Kind::None, "no device"},
      {"Mesa without a GPU", true, {mesaSoftware}, Kind::Software, "software"},
      {"Mesa with a GPU", true, {mesaGpu, mesaSoftware}, Kind::Hardware, "/dev/dri/renderD128"},
      {"GPU listed after the rasteriser",
       true,
       {mesaSoftware, nvidia},
       Kind::Hardware,
       "/dev/dri/card0"},
      {"a device naming no file", true, {unnamed}, Kind::Hardware, "EGL device"},
      {"look-alike name", true, {lookalike}, Kind::Hardware, "EGL device"},
  };
  for (const auto& c : cases) {
    // A failed listing is passed as an error rather than an empty list, which keeps it apart from
    // the "no device" case.
    const DeviceSurvey s =
        c.listed ? surveyDevices(c.devices)
                 : surveyDevices(platform::Error{
                       "render", 0, "EGL cannot list its devices (no EGL_EXT_device_enumeration)"});
    EXPECT_EQ(s.kind, c.kind) << c.name << ": " << s.detail;
    EXPECT_NE(s.detail.find(c.mentioned), std::string::npos) << c.name << ": " << s.detail;
  }
}

TEST(RenderChoice, AutoWithoutAHardwareDeviceLoadsNoGlDriver) {
  const DeviceSurvey here = surveyDevices(listEglDevices());
  // Runs only where the survey finds no device or only software ones, because a hardware or
  // unknown answer may legitimately load a driver.
  if (here.kind == Kind::Hardware || here.kind == Kind::Unknown) {
    GTEST_SKIP() << "this machine may have a hardware GL driver: " << here.detail;
  }
  const std::set<std::string> before = glDriversMapped();
  ScopedRenderVariable variable("auto");
  // The choice reads UMBRIX_RENDER, set to auto above.
  const BackendSelection selection = selectBackendFromEnvironment();
  ASSERT_NE(selection.backend, nullptr) << selection.error;
  EXPECT_STREQ(selection.backend->name(), "cpu");
  EXPECT_NE(selection.note.find("no hardware GL device"), std::string::npos) << selection.note;
  const std::set<std::string> after = glDriversMapped();
  // The message names the last loaded file in sort order, which need not be the one this choice
  // loaded.
  EXPECT_EQ(after, before) << "choosing loaded " << (after.empty() ? "" : *after.rbegin());
}
