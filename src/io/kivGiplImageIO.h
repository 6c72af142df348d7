#pragma once

#include <string>

class kivImageInfo;
template <typename T>
class kivImageDataT;

// GIPL volumes: 256-byte header then raw voxels. Written big-endian; read in either byte order,
// detected from the magic number. Names ending in "hdr" or "img" are handed to the Analyze reader.

bool ReadGiplImage(kivImageDataT<short>* image, std::string name);
// Fills info from the header only; report prints the type line and the geometry.
bool ReadGiplHeader(kivImageInfo* info, std::string name, bool report);
bool WriteGiplImage(const kivImageDataT<short>* image, unsigned short dataType, std::string name);
bool WriteGiplImage(const kivImageDataT<float>* image, unsigned short dataType, std::string name);

// "GIPL_SHORT" etc. for a type code; null for codes without a name.
const char* GetGiplTypeName(int code);
