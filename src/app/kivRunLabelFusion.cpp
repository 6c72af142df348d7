#include "app/kivRunLabelFusion.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "app/FusionRunSettings.h"
#include "app/kivAtlasPreparation.h"
#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "util/kivMessage.h"

namespace {

using Volumes = std::unique_ptr<kivImageDataT<short>[]>;

// Reads both atlas lists and prepares the labels and intensities, silently apart from errors.
bool LoadAtlases(int nAtlas, const char* imageList, const char* labelList,
                 kivImageDataT<short>* target, kivImageDataT<short>* images,
                 kivImageDataT<short>* labels, FusionRunSettings* s) {
  kivVerbosityGuard quiet(0);
  if (!ReadImageList(nAtlas, images, imageList))
    return PrintError("atlas intensity image open failed");
  if (!ReadImageList(nAtlas, labels, labelList))
    return PrintError("atlas label image open failed");
  ScaleAtlasLabels(nAtlas, labels, &s->iLabelScale);
  if (s->bWHSLA) {
    ClampIntensities(target);
    for (int a = 0; a < nAtlas; ++a) ClampIntensities(&images[a]);
    for (int a = 0; a < nAtlas; ++a) {
      RelabelLeftAtrium(&labels[a]);
      RelabelWholeHeart(&labels[a]);
    }
  }
  if (s->bWHS) {
    ClampIntensities(target);
    for (int a = 0; a < nAtlas; ++a) ClampIntensities(&images[a]);
    for (int a = 0; a < nAtlas; ++a) {
      if (s->bWHS2)
        RelabelWholeHeart2(&labels[a]);
      else
        RelabelWholeHeart(&labels[a]);
    }
  }
  return true;
}

}  // namespace

int RunLabelFusion(int argc, char** argv) {
  if (argc < 6) return PrintError("too few arguments for a fusion run"), 1;
  const int nAtlas = std::atoi(argv[3]);
  if (nAtlas < 2) return PrintError("num of atlases (", nAtlas, ") should be more than 1"), 1;

  Volumes images(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  Volumes labels(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  if (!images || !labels) return PrintError("cannot allocate ", nAtlas, " atlases"), 1;

  kivImageDataT<short> target;
  if (!OpenImageFile(&target, argv[1])) return PrintError("target image open failed"), 1;

  float spacing[4];
  target.GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  FusionRunSettings s;
  ReadFusionRunOptions(argc, argv, spacing, &s);
  if (s.iMethod == 2)
    return PrintError("-method2 (multi-scale patch fusion) is not available in this build"), 1;

  if (!LoadAtlases(nAtlas, argv[4], argv[5], &target, images.get(), labels.get(), &s)) return 1;
  ResampleAtlasesToTarget(nAtlas, &target, images.get(), labels.get());

  // The fusion stage is not built into this tool yet: fail rather than pretend.
  return PrintError("label fusion run is not available in this build"), 1;
}
