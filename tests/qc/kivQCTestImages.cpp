/*
 * Decodes PNG files into packed 32-bit pixels, looks up and compares single pixels, and runs the
 * Python fixture script through the shell. A failed decode leaves ok false and the size zero, so
 * later lookups report -1 channels.
 */
#include "kivQCTestImages.h"

#include <cairo.h>

#include <cmath>
#include <cstdlib>

namespace kivqctest {

Rgb Picture::At(double x, double y) const {
  // floor sends -0.3 to -1, outside the picture, where a plain cast would give column 0.
  const int ix = static_cast<int>(std::floor(x));
  const int iy = static_cast<int>(std::floor(y));
  // No 8-bit channel can be -1, so scans along a line stop at the border and IsGrey is false
  // there.
  if (ix < 0 || iy < 0 || ix >= width || iy >= height) return Rgb{-1, -1, -1};
  const uint32_t p = pixels[static_cast<size_t>(iy) * width + ix];
  return Rgb{static_cast<int>(p >> 16 & 255), static_cast<int>(p >> 8 & 255), static_cast<int>(p & 255)};
}

bool Picture::IsGrey(double x, double y) const {
  const Rgb c = At(x, y);
  return c.r >= 0 && c.r == c.g && c.g == c.b;
}

Picture ReadPng(const std::string& path) {
  Picture picture;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    picture.ok = true;
    picture.width = cairo_image_surface_get_width(s);
    picture.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < picture.height; ++y) {
      // Cairo may pad its rows: each starts at a multiple of stride, and only width pixels are
      // copied.
      const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
    }
  }
  cairo_surface_destroy(s);
  return picture;
}

bool WriteFixtureCase(const std::string& folder, const std::string& caseName) {
  const std::string command = std::string("/usr/bin/python3 '") + KIV_QC_FIXTURES + "' write '" + folder + "' " +
                              caseName + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool Near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace kivqctest
