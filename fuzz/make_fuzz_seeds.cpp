// Writes the generated part of the fuzz targets' seed corpus: small pictures of every kind the
// decoders handle, made by our own encoders and by libjpeg and libpng directly, and launch URLs.
//   make_fuzz_seeds FOLDER   -> FOLDER/image/*, FOLDER/launch_url/*, FOLDER/launch_socket/*,
//                               FOLDER/script/*

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec_writers.h"
#include "platform/image/image_codec.h"

namespace fs = std::filesystem;

namespace {

bool write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out);
}

// A literal with NUL bytes inside, all of it.
template <std::size_t N>
std::string withNULs(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::vector<std::uint8_t> pattern(int width, int height, int channels) {
  std::vector<std::uint8_t> px(std::size_t(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        px[(std::size_t(y) * width + x) * channels + c] =
            std::uint8_t(c == 3 && channels == 4 ? 255 - x * 4 : (x * 8 + y * 5 + c * 60) % 256);
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code ec;
  for (const char* folder : {"image", "launch_url", "launch_socket", "script"})
    fs::create_directories(root / folder, ec);
  bool ok = true;
  const fs::path image = root / "image";

  // Our encoder: both qualities (4:4:4 and 4:2:0), every orientation as EXIF.
  const auto rgba = platform::Image::make(32, 24, pattern(32, 24, 4));
  int n = 0;
  for (auto orientation : {platform::ImageOrientation::Up, platform::ImageOrientation::Right,
                           platform::ImageOrientation::Down, platform::ImageOrientation::Left})
    for (double quality : {1.0, 0.2})
      ok &= write(image / ("ours-" + std::to_string(n++) + ".jpeg"),
                  platform::encodeJPEG(*rgba->withOrientation(orientation), quality));
  ok &= write(image / "ours.png", platform::encodePNG(*rgba));

  // libjpeg: progressive, grey, and the three CMYK kinds.
  using imagetest::JPEGSettings;
  const auto rgb = pattern(24, 16, 3), cmyk = pattern(24, 16, 4);
  ok &= write(image / "progressive.jpeg",
              imagetest::writeJPEG(rgb, 24, 16, {.progressive = true, .fullChroma = true}));
  ok &= write(image / "grey.jpeg", imagetest::writeJPEG(rgb, 24, 16, {.stored = JCS_GRAYSCALE}));
  ok &= write(image / "cmyk.jpeg",
              imagetest::writeJPEG(cmyk, 24, 16, {.components = 4, .stored = JCS_CMYK}));
  ok &= write(image / "cmyk-adobe.jpeg",
              imagetest::writeJPEG(cmyk, 24, 16,
                                   {.components = 4, .stored = JCS_CMYK, .adobeMarker = true}));
  ok &= write(image / "ycck.jpeg",
              imagetest::writeJPEG(
                  cmyk, 24, 16,
                  {.components = 4, .stored = JCS_YCCK, .adobeMarker = true, .progressive = true}));

  // libpng: RGB, and interlaced RGBA.
  const auto rgbaRows = pattern(20, 12, 4);
  for (bool interlaced : {false, true})
    ok &= write(image / (interlaced ? "interlaced.png" : "rgb.png"),
                imagetest::writePNG(20, 12, interlaced, interlaced, [&](int y, std::uint8_t* row) {
                  for (int x = 0; x < 20; ++x)
                    for (int c = 0; c < (interlaced ? 4 : 3); ++c)
                      row[x * (interlaced ? 4 : 3) + c] =
                          rgbaRows[(std::size_t(y) * 20 + x) * 4 + std::size_t(c)];
                }));

  // Launch URLs, alone and inside a command line (arguments separated by NUL bytes).
  const std::string urls[] = {
      "umbrix-korvane://photo",
      "umbrix-korvane://video",
      "umbrix-korvane://selfie",
      "umbrix-korvane://umbrix-korvane://photo",
      withNULs("--headless\0--home\0/tmp/h\0umbrix-korvane://video"),
      withNULs("capture\0video\0--seconds\0003\0--mode\0MAX"),
  };
  n = 0;
  for (const std::string& url : urls)
    ok &= write(root / "launch_url" / ("url-" + std::to_string(n++)), url);

  // Requests as a later launch hands them to the running window.
  const std::string requests[] = {"", "umbrix-korvane://video", "UMBRIX-KORVANE://SELFIE",
                                  "file:///etc/passwd", withNULs("umbrix-korvane://x\0\x1b[2J")};
  n = 0;
  for (const std::string& request : requests)
    ok &= write(root / "launch_socket" / ("request-" + std::to_string(n++)), request);

  // Scripts: the README's, and lines the reader must refuse.
  const std::string scripts[] = {
      "mode MAX\nlook green\nslide sliderSaturation 0.5\ncapture\nstate\n",
      "switch video\nrecord 2\ntap previewImageView\npage next\nback\n",
      "tap settingsButton\ntap howToUseModeButton\nscreenshot help.png\n",
      "# a comment\n\nselect 0 1 2\nalert Delete\nconfirm-deletions yes\n",
      "wait 1e308\n",
      "timer 7\n",
      "type hello world\nkey backspace\nopen umbrix-korvane://video\n",
      withNULs("tap\0btnMax\nrotate sideways\n"),
  };
  n = 0;
  for (const std::string& script : scripts)
    ok &= write(root / "script" / ("script-" + std::to_string(n++) + ".txt"), script);

  if (!ok) std::fprintf(stderr, "make_fuzz_seeds: could not write every seed into %s\n", argv[1]);
  return ok ? 0 : 1;
}
