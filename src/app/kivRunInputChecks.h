#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/kivAtlasPreparation.h"

struct FusionRunSettings;
template <typename T>
class kivImageDataT;

// Checks of one fusion run made before the long computation, so that bad input costs neither data
// nor trust: outputs that are inputs, output folders that cannot take a file, radii and bands
// beyond the target, atlases that cannot cover it, and runs that cannot fit in memory. Each check
// prints one "error:" line and returns false.

// False when an output is one of inputs: both existing and one file (device and inode, however
// spelled or linked), or the same resolved path (folder links, ".", "..", relative or absolute).
// The names are the files really written and read (see OpenedImageFileName, CompletedImageFileName).
bool CheckOutputsAreNotInputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// False when the picture would replace one of the run's own outputs: the same file however spelled,
// folder links resolved (the outputs need not exist yet).
bool CheckPictureIsNoOutput(const std::string& picture, const std::vector<std::string>& outputs);

// The fusion takes one volume: a target of several volumes (4-D) is refused with one "error:" line
// naming it (name) and its sizes. Fusing volume by volume is the same as fusing each volume's file.
bool CheckTargetIsOneVolume(const kivImageDataT<short>* target, const std::string& name);

// Patch and search windows the user typed must fit inside the target, and ranking bands the user
// typed may not be wider than it; the defaults run on any target (a window or band wider than the
// target only adds work).
bool CheckSettingsFitTarget(const FusionRunSettings& s, const kivImageDataT<short>* target);

// Every atlas (intensity and label image) has at least the target's dimensions and its world box
// overlaps the target's; the entries name the list lines in the message.
bool CheckAtlasesCoverTarget(int nAtlas, const kivImageDataT<short>* target, const kivImageDataT<short>* images,
                             const kivImageDataT<short>* labels, const std::vector<kivAtlasListEntry>& imageNames,
                             const std::vector<kivAtlasListEntry>& labelNames);

// Distinct label values over all atlas label images, ascending.
std::vector<short> CollectAtlasLabels(int nAtlas, const kivImageDataT<short>* labels);
// The same from each atlas's distinct values (GetLabelList), known already.
std::vector<short> UniteLabelLists(const std::vector<std::vector<short>>& lists);

// Voxels where the atlas labels disagree: the only ones the fusion keeps per-label values for.
std::size_t CountUndecidedVoxels(int nAtlas, const kivImageDataT<short>* labels);

// Bytes the fusion's large arrays take (an estimate): per voxel a 16-bit probability map per label,
// the atlases' two 16-bit volumes and 16 bytes of target, result and masks; per undecided voxel a
// float posterior per label; with -saveprob one float posterior image and its copy being written.
// extraBytesPerVoxel: what the method adds to that (MultiScaleBytesPerVoxel for method 2).
double EstimateFusionBytes(std::size_t nVoxels, std::size_t nUndecided, int nAtlas, std::size_t nLabels,
                           bool savePosteriors, double extraBytesPerVoxel = 0.0);
// Method 2's own arrays per voxel: a smoothed 16-bit copy of the target and of every voting atlas
// for each scale level above the first, the target's copy for the first, and the one 16-bit band
// the histograms of every atlas are built in. The voting atlases are ceil(ratio n) + 1 of the n when
// the atlas ratio is below 1, else all.
double MultiScaleBytesPerVoxel(int nAtlas, float atlasRatio, int scaleLevels);
// Memory the process may still use: the smallest of the free memory, the address-space limit and the
// control groups' room (bytes); a very large number when none is known.
double AvailableMemoryBytes();
// Smallest limit - usage (bytes) over the process's memory control group and every group above it:
// cgroupFile in /proc/self/cgroup's format, the groups under root (/sys/fs/cgroup): version 2's
// memory.max and memory.current, version 1's memory/.../memory.limit_in_bytes and
// memory.usage_in_bytes (as some batch systems set). < 0 when no group sets a limit.
double CgroupAvailableBytes(const std::string& cgroupFile, const std::string& root);
// Stops a run whose estimate exceeds the available memory (bytes), naming the label count and the
// bytes; many labels (hundreds, as intensities give) add that the two lists may be swapped.
bool CheckFusionFitsMemory(std::size_t nVoxels, std::size_t nUndecided, int nAtlas, std::size_t nLabels,
                           bool savePosteriors, double availableBytes, double extraBytesPerVoxel = 0.0);
