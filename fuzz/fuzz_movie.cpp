// The movie prober as the gallery, the preview and the video save use it: open any file named
// like a movie, read its length, size and turn, and take the frame at half a second.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "platform/av/reading/movie_asset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzsupport::writeInput("input.m4v", data, size);
  auto opened = platform::MovieAsset::open(path);
  if (!opened) {
    if (opened.error().message.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  platform::MovieAsset* asset = opened->get();
  (void)asset->duration();
  const platform::Size size2 = asset->naturalSize();
  if (!(size2.width > 0 && size2.height > 0)) std::abort();
  (void)asset->preferredTransform();
  if (auto frame = asset->copyImageAtTime(platform::MediaTime::make(1, 2))) {
    if (!*frame || (*frame)->pixelWidth() <= 0 || (*frame)->pixelHeight() <= 0) std::abort();
  }
  return 0;
}
