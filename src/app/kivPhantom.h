#pragma once

#include <string>

template <typename T>
class kivImageDataT;

// A synthetic whole-heart CT case for examples and end-to-end checks: seven heart structures
// (205, 420, 500, 550, 600, 820, 850) as ellipsoids in a body with lungs, CT-like values with
// partial-volume mixing at the borders and noise. Each atlas is the same anatomy seen through a
// smooth random deformation, with its own intensity gain and noise; the seed makes it repeatable.
struct kivPhantomSettings {
  int nAtlas = 4;
  unsigned int uSeed = 1;
  int iSize[3] = {64, 64, 48};  // voxels
  float fSpacing = 1.6f;        // mm, isotropic
};

// Index -1 is the target (no deformation; its labels are the truth), 0.. are the atlases.
bool MakePhantomVolumes(const kivPhantomSettings& settings, int index,
                        kivImageDataT<short>* image, kivImageDataT<short>* labels);

// Writes target_image.nii.gz, target_truth.nii.gz, atlasNN_image.nii.gz, atlasNN_label.nii.gz and
// the two list files atlas_images.txt and atlas_labels.txt (names prefixed by folder) into folder.
bool WritePhantomCase(const std::string& folder, const kivPhantomSettings& settings);

// "vozPhantom OutputFolder [-atlases n] [-seed s] [-size nx ny nz] [-spacing mm]"; returns the
// exit code.
int RunPhantomProgram(int argc, char** argv);
