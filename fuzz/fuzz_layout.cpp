// The layout loader: any bytes as a layout file, every scene built as a view and as a screen,
// bound to the controllers and views the loader knows, and laid out.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "platform/base/device.h"
#include "platform/ui/layout.h"

namespace {

void layOut(platform::View& view) {
  view.setNeedsLayout();
  view.layoutIfNeeded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    platform::Device::configure("iphone-8");
    platform::Layout::setDirectory(fuzzsupport::scratchFolder());
    return true;
  }();
  (void)ready;
  fuzzsupport::writeInput("Fuzz.json", data, size);
  platform::Layout::clearCache();

  if (auto view = platform::Layout::instantiateView("Fuzz")) layOut(**view);
  if (auto screen = platform::Layout::instantiateInitialController("Fuzz"))
    layOut(*(*screen)->view());

  // Every scene by its identifier, as the screens ask for theirs.
  const auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
  if (parsed.is_object() && parsed.contains("scenes") && parsed["scenes"].is_object()) {
    int scenes = 0;
    for (const auto& [identifier, scene] : parsed["scenes"].items()) {
      if (++scenes > 8) break;
      if (auto screen = platform::Layout::instantiateController("Fuzz", identifier))
        layOut(*(*screen)->view());
      if (auto view = platform::Layout::instantiateView("Fuzz", identifier)) layOut(**view);
    }
  }
  return 0;
}
