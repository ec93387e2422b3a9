#pragma once
// Files the product's encoder cannot make, written straight with libjpeg and libpng: CMYK and
// progressive JPEGs, and PNGs of any type streamed row by row (so a large one never sits in
// memory whole).

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace imagetest {

struct JPEGSettings {
  int components = 3;                // 3: RGB in, 4: CMYK in
  J_COLOR_SPACE stored = JCS_YCbCr;  // JCS_YCbCr, JCS_CMYK or JCS_YCCK
  bool adobeMarker = false;          // libjpeg writes one for CMYK and YCCK unless told not to
  bool progressive = false;
  bool fullChroma = false;  // 4:4:4 instead of libjpeg's default 4:2:0
};

// `pixels` holds `components` bytes per pixel, rows top to bottom.
inline std::string writeJPEG(const std::vector<std::uint8_t>& pixels, int width, int height,
                             const JPEGSettings& settings) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = settings.components;
  c.in_color_space = settings.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, settings.stored);
  jpeg_set_quality(&c, 95, TRUE);
  c.write_Adobe_marker = settings.adobeMarker ? TRUE : FALSE;
  if (settings.fullChroma)
    for (int i = 0; i < c.num_components; ++i)
      c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (settings.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() +
                                        std::size_t(c.next_scanline) * width * settings.components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// Fills `row` with row y: width * 4 bytes of RGBA, or width * 3 of RGB.
using RowMaker = std::function<void(int y, std::uint8_t* row)>;

namespace detail {
inline void appendPNG(png_structp png, png_bytep data, std::size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
inline void noFlush(png_structp) {}
}  // namespace detail

// An 8-bit RGBA PNG, or RGB when `alpha` is false; empty on failure.
inline std::string writePNG(int width, int height, bool alpha, bool interlaced,
                            const RowMaker& makeRow) {
  std::string out;
  std::vector<std::uint8_t> row(std::size_t(width) * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, detail::appendPNG, detail::noFlush);
  png_set_compression_level(png, 1);  // large test pictures are written fast, not small
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
               alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // libpng picks each pass's pixels out of whole rows, so every row is made once per pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < height; ++y) {
      makeRow(y, row.data());
      png_write_row(png, row.data());
    }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace imagetest
