#pragma once

#include <array>
#include <set>
#include <string>
#include <vector>

// A tiny fusion case written to files: a target whose labels are three separate blocks on
// background 0, and atlases that are the same blocks shifted by one voxel in different directions,
// each with its own intensity noise so that no two atlases score exactly alike.
namespace kivtest {

struct FusionCaseFiles {
  std::string target;       // target intensity image
  std::string truth;        // target labels
  std::string imageList;    // list file of the atlas intensity images
  std::string labelList;    // list file of the atlas label images
  std::vector<std::string> atlasImages;
  std::vector<std::string> atlasLabels;
};

// labels: the three block labels (0 stays background). Files go to folder; false when one could
// not be written.
bool WriteFusionCase(const std::string& folder, int nAtlas, const std::array<short, 3>& labels,
                     FusionCaseFiles* fusionCase);

// Names of the files in folder that start with stem: what a run left behind.
std::set<std::string> FilesIn(const std::string& folder, const std::string& stem);

}  // namespace kivtest
