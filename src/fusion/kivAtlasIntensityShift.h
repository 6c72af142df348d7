#pragma once

#include "image/kivImageDataT.h"

// Label-wise intensity correction of atlases towards a target, shared by the whole-image fusion
// and the multi-level ranking patch fusion.

// Every atlas intensity voxel whose atlas label is one of labels[0..nLabels-1] (ascending) becomes
// round(value + targetMean - atlasMean) of that label, clamped to the short range, in place.
// targetMean is the target's mean where targetLabels holds the label, atlasMean the atlas's own
// mean where its label image holds it. A label with fewer than two voxels on either side has no
// mean and is left unshifted. progressTitle starts the "success:" progress line (one count per
// atlas). False, with an error line, when an atlas image and its label image differ in size.
bool ShiftAtlasIntensitiesToTarget(const kivImageDataT<short>* target,
                                   const kivImageDataT<short>* targetLabels, int nAtlas,
                                   kivImageDataT<short>* atlasImages,
                                   const kivImageDataT<short>* atlasLabels, int nLabels,
                                   const short* labels, const char* progressTitle);
