#pragma once

#include <string>

#include "io/kivVoxelConversion.h"

class kivImageInfo;
template <typename T>
class kivImageDataT;

// GIPL volumes: 256-byte header then raw voxels. Written big-endian; read in either byte order,
// detected from the magic number. Names ending in "hdr" or "img" are handed to the Analyze reader.

// Every GIPL integer and float type, converted by the rule of kivVoxelConversion.h.
bool ReadGiplImage(kivImageDataT<short>* image, std::string name, kivVoxelRole role = kivVoxelRole::Intensity);
// Fills info from the header only; report prints the type line and the geometry.
bool ReadGiplHeader(kivImageInfo* info, std::string name, bool report);
bool WriteGiplImage(const kivImageDataT<short>* image, unsigned short dataType, std::string name);
bool WriteGiplImage(const kivImageDataT<float>* image, unsigned short dataType, std::string name);

// "GIPL_SHORT" etc. for a type code; null for codes without a name.
const char* GetGiplTypeName(int code);
