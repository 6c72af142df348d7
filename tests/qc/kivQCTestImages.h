#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Helpers of the picture tests: PNG files decoded back through cairo, pixels compared as 8-bit
// channels, and the nibabel-written fixture cases of kivQCFixtures.py.
namespace kivqctest {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Picture {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, row by row
  Rgb At(double x, double y) const;
  bool IsGrey(double x, double y) const;
};

Picture ReadPng(const std::string& path);

// Runs kivQCFixtures.py write folder caseName; false when nibabel is missing or the script fails.
bool WriteFixtureCase(const std::string& folder, const std::string& caseName);

// True when every channel of a lies within tolerance of b.
bool Near(const Rgb& a, const Rgb& b, int tolerance);

}  // namespace kivqctest
