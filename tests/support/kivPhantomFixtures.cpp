#include "support/kivPhantomFixtures.h"

#include <cmath>

#include "support/kivVolumeFixtures.h"

namespace kivtest {

namespace {

struct Structure {
  double cx, cy, cz;  // centre, fraction of the size
  double rx, ry, rz;  // semi-axes, fraction of the size
  short label;
  short intensity;
};

// Later structures are painted over earlier ones, so several share boundaries.
const Structure kStructures[] = {
    {0.50, 0.50, 0.50, 0.26, 0.22, 0.30, 205, 90},  {0.42, 0.45, 0.48, 0.12, 0.10, 0.16, 500, 320},
    {0.58, 0.45, 0.50, 0.11, 0.10, 0.15, 550, 340}, {0.44, 0.58, 0.52, 0.10, 0.09, 0.14, 600, 300},
    {0.60, 0.58, 0.46, 0.09, 0.08, 0.13, 820, 360}, {0.52, 0.36, 0.60, 0.05, 0.05, 0.20, 850, 420},
};

}  // namespace

Phantom MakeHeartPhantom(int nx, int ny, int nz, float spacing) {
  Phantom p{MakeVolume<short>(nx, ny, nz, spacing), MakeVolume<short>(nx, ny, nz, spacing)};
  short* grey = p.intensity->GetImageData();
  short* label = p.labels->GetImageData();
  unsigned int seed = 12345u;
  for (int z = 0, i = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x, ++i) {
        const double u = (x + 0.5) / nx, v = (y + 0.5) / ny, w = (z + 0.5) / nz;
        const double body = ((u - 0.5) * (u - 0.5)) / 0.19 + ((v - 0.5) * (v - 0.5)) / 0.14;
        double value = body <= 1.0 ? 40.0 : -1000.0;
        short l = 0;
        for (const Structure& s : kStructures) {
          const double a = (u - s.cx) / s.rx, b = (v - s.cy) / s.ry, c = (w - s.cz) / s.rz;
          if (a * a + b * b + c * c <= 1.0) {
            l = s.label;
            value = s.intensity;
          }
        }
        seed = seed * 1664525u + 1013904223u;
        value += static_cast<double>(seed >> 24) / 255.0 * 60.0 - 30.0;
        grey[i] = static_cast<short>(value);
        label[i] = l;
      }
  return p;
}

kivImageInfo RotatedAboutCentre(const kivImageDataT<short>& volume, float angle) {
  kivImageInfo g = *volume.GetInfo();
  float centre[4] = {(g.m_iSize[0] - 1) / 2.f, (g.m_iSize[1] - 1) / 2.f, (g.m_iSize[2] - 1) / 2.f, 0.f};
  volume.ImageToWorld(centre);
  g.m_fQuaternion[1] = 0.f;
  g.m_fQuaternion[2] = 0.f;
  g.m_fQuaternion[3] = std::sin(angle / 2.f);
  g.m_fQuaternion[4] = g.m_fQuaternion[5] = g.m_fQuaternion[6] = 0.f;
  g.UpdateOrientation(-2);
  // Shift so that the grid centre stays where it was.
  float moved[4] = {(g.m_iSize[0] - 1) / 2.f, (g.m_iSize[1] - 1) / 2.f, (g.m_iSize[2] - 1) / 2.f, 0.f};
  g.ImageToWorld(moved);
  for (int i = 0; i < 3; ++i) g.m_fQuaternion[4 + i] = centre[i] - moved[i];
  g.UpdateOrientation(-2);
  return g;
}

}  // namespace kivtest
