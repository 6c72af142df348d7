/*
 * Pads or crops a short volume in place: it derives the enlarged geometry, fills a temporary
 * volume voxel by voxel from the old one, then copies the result back into the caller's object.
 */
#include "image/kivImageROI.h"

#include "image/kivImageInfo.h"
#include "util/kivMessage.h"

bool ExtendROI(kivImageDataT<short>* image, const int lower[4], const int upper[4], bool useFill, short fillValue,
               float sliceSpacing) {
  if (image == nullptr || image->IsEmpty()) return PrintError("ExtendROI needs an image with voxels");
  int size[4];
  image->GetImageSize(size[0], size[1], size[2], size[3]);
  int newSize[4];
  for (int i = 0; i < 4; ++i) {
    newSize[i] = lower[i] + upper[i] + size[i];
    if (newSize[i] < 1) {
      PrintWarning("size of dimension ", i, " will be less than 1 if ExtendROI, hence not action be applied");
      return false;
    }
  }
  kivImageInfo geometry;
  image->GetImageInfo(&geometry);
  // A single slice has no meaningful z spacing of its own; the caller supplies one.
  if (size[2] == 1 && sliceSpacing > 0.f) {
    // The matrices must be rebuilt with the new spacing before geometry.ExtendROI uses them to
    // place the first voxel. The image keeps this spacing too.
    geometry.m_fSpacing[2] = sliceSpacing;
    geometry.UpdateOrientation(-2);
    image->SetImageInfo(&geometry);
  }
  if (!geometry.ExtendROI(lower, upper)) return false;
  PrintDebug("\t resize ", newSize[0], "x", newSize[1], "x", newSize[2], "x", newSize[3]);
  kivImageDataT<short> grown;
  if (!grown.NewImage(&geometry)) return PrintError("cannot allocate the ExtendROI image");
  grown.SetImageInfo(&geometry);  // keeps type code, file name, slope and intercept
  short* out = grown.GetImageData();
  int i = 0;
  for (int t = 0; t < newSize[3]; ++t) {
    for (int z = 0; z < newSize[2]; ++z) {
      for (int y = 0; y < newSize[1]; ++y) {
        for (int x = 0; x < newSize[0]; ++x, ++i) {
          // With lower 2, new x 0 reads old -2, which is outside and takes the fill or nearest
          // border voxel; with lower -3 it reads old 3.
          const int ox = x - lower[0], oy = y - lower[1], oz = z - lower[2], ot = t - lower[3];
          if (image->InsideImage(ox, oy, oz, ot)) out[i] = image->GetPixelGreyscale(ox, oy, oz, ot);
          else out[i] = useFill ? fillValue : image->GetPixelGreyscaleClamped(ox, oy, oz, ot);
        }
      }
    }
  }
  // image is not null, so CloneTo writes into the caller's object instead of allocating one.
  return grown.CloneTo(&image) != nullptr;
}
