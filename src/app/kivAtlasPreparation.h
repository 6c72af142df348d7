#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "io/kivVoxelConversion.h"

template <typename T>
class kivImageDataT;

// Loading and preparing the atlases of one fusion run: the two list files, the label scaling that
// lifts small label values apart, the CT clamping and the whole-heart / left-atrium relabelling,
// and bringing every atlas onto the target's grid. All changes are made in place.

// One usable line of a list file: the image file it names and its line number (from 1), and the
// file the reader really opens for it once resolved (empty: not resolved, the name is opened).
struct kivAtlasListEntry {
  std::string name;
  int line;
  std::string file = std::string();
};

// The first n usable lines of the list file (comments after "#", "%" or "?"; a leading running
// number followed by a name is skipped). Reads no further than the n-th usable line, so nothing is
// sized by n before the list has shown that it holds n names. False after one "error:" line naming
// the list file (and the line) when it cannot be opened, a line is too long or fewer than n lines are usable.
// With nListed, the rest of the list is counted too: *nListed is the number of usable lines it holds.
bool ReadAtlasListNames(int n, const std::string& listFileName, std::vector<kivAtlasListEntry>* entries,
                        int* nListed = nullptr);
// One warning line when a list (file name, usable lines) holds more atlases than the n used.
void WarnAboutUnusedAtlases(int n, const std::vector<std::pair<std::string, int>>& lists);

// One list of files to open: entries[i] goes into images[i]. With an empty listFileName the files
// are no list's lines (the target): a failure names no list line, and their "success:" lines are
// kept, where a list's files are read silently apart from warnings and errors. With keepLoaded,
// a volume that already holds voxels (handed over in memory) is kept and its file not read.
// A failure of a file of no list gives one line: the reader's reason after failureText ("target
// image open failed: ", say), when given. afterOpen, when set, is called in the reading worker on
// each volume it opened (index i of entries), before the next file is read.
struct kivAtlasListFiles {
  const std::vector<kivAtlasListEntry>* entries;
  std::string listFileName;
  kivImageDataT<short>* images;
  kivVoxelRole role;
  bool keepLoaded = false;
  std::string failureText = std::string();
  std::function<void(int, kivImageDataT<short>*)> afterOpen = nullptr;
};

// Opens the files of every list in one parallel pass, with the messages of a serial run (list by
// list, up to the first failure). Returns the index of the first list with a file that failed to
// open, after the reader's line (for a list, then one naming the list line; else with the list's
// failureText put before the reason); -1 when every file opened. Files after a failure may be left unread.
int OpenAtlasLists(const std::vector<kivAtlasListFiles>& lists);

// Opens entries[i] into images[i]; false after the reader's line and one naming the list line.
bool OpenAtlasList(const std::vector<kivAtlasListEntry>& entries, const std::string& listFileName,
                   kivImageDataT<short>* images, kivVoxelRole role = kivVoxelRole::Intensity);

// ReadAtlasListNames, then OpenAtlasList.
bool ReadImageList(int n, kivImageDataT<short>* images, const std::string& listFileName,
                   kivVoxelRole role = kivVoxelRole::Intensity);

// The first label image decides: largest label below 10 gives *scale 100, below 100 gives 10,
// otherwise *scale is kept. The scale is then divided by 10 until every atlas label times it fits
// 16 bits (one warning line when lowered), and every voxel of the n label images is multiplied by it.
void ScaleAtlasLabels(int n, kivImageDataT<short>* labels, int* scale);
// The same where lists[a] holds the distinct values of label image a (GetLabelList) already: the
// scale is chosen from them without a pass over the voxels, and they are multiplied along.
void ScaleAtlasLabels(int n, kivImageDataT<short>* labels, int* scale, std::vector<std::vector<short>>* lists);
// That scale chosen (and its warning given) and the lists scaled, the voxels left to the caller:
// returns the factor they are to be multiplied by (1: none).
int ChooseAtlasLabelScale(int n, const kivImageDataT<short>* labels, int* scale, std::vector<std::vector<short>>* lists);
// Every voxel of the n label images times factor (a scale ScaleAtlasLabels chose).
void MultiplyAtlasLabels(int n, kivImageDataT<short>* labels, int factor);

// CT values in [-9999, -200] become -200 and those in [1600, 9999] become 1600.
bool ClampIntensities(kivImageDataT<short>* image);

// Every intensity below low becomes low and every one above high becomes high; low and high are
// intensities as the image's file holds them, brought into its 16-bit voxel values through the
// mapping the reader applied (rounding being monotone, clamping the voxels gives the voxels of the
// clamped intensities).
bool ClampIntensitiesToWindow(kivImageDataT<short>* image, float low, float high);

bool RelabelLeftAtrium(kivImageDataT<short>* labels);
bool RelabelWholeHeart(kivImageDataT<short>* labels);
bool RelabelWholeHeart2(kivImageDataT<short>* labels);
bool KeepWholeHeartLabels(kivImageDataT<short>* labels);

// True when the image's world grid (sizes, spacing, origin, direction) is the target's within 1% of
// its smallest spacing: ResampleAtlasesToTarget leaves such an image as it is.
bool IsOnTargetWorldGrid(const kivImageDataT<short>* target, const kivImageDataT<short>& image);

// Resamples, in place onto the target's geometry in world coordinates, each atlas image (linear)
// and label image (nearest voxel) whose world grid (sizes, spacing, origin, direction) differs from
// the target's by more than 1% of its smallest spacing; one warning line per resampled atlas.
// False when a resampling fails.
// An image a with keepImages[a] set, a label image with keepLabels[a] set, is left as it is (either
// may be null). movedLabels, when given, gets n flags: set for each label image resampled.
bool ResampleAtlasesToTarget(int n, const kivImageDataT<short>* target,
                             kivImageDataT<short>* images, kivImageDataT<short>* labels,
                             const std::vector<char>* keepImages = nullptr,
                             const std::vector<char>* keepLabels = nullptr,
                             std::vector<char>* movedLabels = nullptr);
