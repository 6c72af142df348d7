#pragma once

#include <memory>

#include "image/kivImageDataT.h"

// A synthetic heart-like CT volume for benchmarks: air (-1000) around an elliptic body, six
// overlapping ellipsoidal structures carrying the labels 205, 500, 550, 600, 820 and 850, and a
// deterministic noise texture. Label boundaries are curved and touch each other, as in real scans.

namespace kivtest {

struct Phantom {
  std::unique_ptr<kivImageDataT<short>> intensity;  // CT-like grey values, minimum -1000
  std::unique_ptr<kivImageDataT<short>> labels;     // background 0
};

Phantom MakeHeartPhantom(int nx, int ny, int nz, float spacing = 1.f);

// The geometry of volume rotated by angle (radians) about the z axis through its grid centre.
kivImageInfo RotatedAboutCentre(const kivImageDataT<short>& volume, float angle);

}  // namespace kivtest
