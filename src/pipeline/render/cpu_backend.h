#pragma once
// The processor back end: textured quads rasterised with the graphics library's conventions
// (pixel and texel centres, clamp to edge, nearest or linear filtering with 8-bit weights),
// per-pixel kernels compiled once per program kind (no per-pixel virtual calls), rows split
// across a small persistent worker pool, results rounded to nearest 8-bit values.

#include <memory>

#include "pipeline/render/render_backend.h"

namespace umbrix::render {

// `threads` = 0 uses every core of the machine.
std::unique_ptr<Backend> makeCpuBackend(unsigned threads = 0);

}  // namespace umbrix::render
