#pragma once

#include <string>

class kivImageInfo;
template <typename T>
class kivImageDataT;

// Analyze 7.5 pairs (".hdr" + ".img") with big-endian 16-bit voxels; read only.
// Returns -1 on failure, 0 when the voxels were read, 1 when only the header was read.
int ReadAnalyzeImage(std::string name, kivImageDataT<short>* image, bool readData);

// The geometry of the header alone (axis-aligned, first voxel at the world origin) in info.
bool ReadAnalyzeHeader(std::string name, kivImageInfo* info);
