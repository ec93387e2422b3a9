#pragma once
// Images by name from the resources folder (platform::Paths::resourcesDirectory() + "/images/").
//
// For a bare name the candidates are, in order: "<name>.svg" (rasterised at the main screen's
// scale), "<name>.png" (scale 1), "<name>@2x.png" (scale 2) and "<name>@3x.png" (scale 3). A name
// that already ends in .svg, .png, .jpg or .jpeg ("114.png") is that file alone; an "@2x"/"@3x"
// before the extension sets the scale. Sizes are in points whatever the scale.
//
// Results are cached by folder, screen scale and name, misses too (a layout that names a
// missing image logs "Image not found: <name>" once, not on every reload).

#include <string>
#include <string_view>

#include "platform/image/image.h"

namespace platform {

ImagePtr imageNamed(const std::string& name);
// Forgets every cached image (tests, or after the resources changed).
void clearImageNamedCache();

// Rasterises SVG data with librsvg at `scale` pixels per point (0: the main screen's). The
// document's own width and height (or else its viewBox) give the size in points, CSS pixels
// counting as points. nullptr and a log line when the data cannot be rendered.
ImagePtr imageFromSVG(std::string_view svg, double scale = 0);

}  // namespace platform
