#pragma once

#include <nifti1_io.h>

#include <cstddef>
#include <string>

#include "io/kivVoxelConversion.h"

class kivImageInfo;
template <typename T>
class kivImageDataT;

// NIfTI-1 single files (".nii", gzip-compressed ".nii.gz") through nifticlib. Reads every scalar
// voxel type into short volumes (the conversion rule of kivVoxelConversion.h) and writes short and
// float volumes; maps the library record to kivImageInfo.

// The volume is reshaped only on success; it then holds physical values (slope 1, intercept 0).
bool ReadNiftiImage(kivImageDataT<short>* image, std::string name,
                    kivVoxelRole role = kivVoxelRole::Intensity);
// The same for an image already in memory: header is a NIfTI-1 header (348 bytes, this machine's
// byte order; its offset and file name are not used), elements its stored voxels (elementBytes of
// them, x fastest), as a file would hold them. name only names the image in the lines.
bool ReadNiftiImageFromMemory(kivImageDataT<short>* image, const std::string& name, const void* header,
                              const void* elements, std::size_t elementBytes,
                              kivVoxelRole role = kivVoxelRole::Intensity);
// Writes with the given type code (15 or 16 for short volumes; 31, 32 or 64 for float volumes).
bool WriteNiftiImage(const kivImageDataT<short>* image, unsigned short dataType, std::string name);
bool WriteNiftiImage(const kivImageDataT<float>* image, unsigned short dataType, std::string name);

bool NiftiImageToImageInfo(kivImageInfo* info, const nifti_image* nim);
// False only for a null nim.
bool ImageInfoToNiftiImage(nifti_image* nim, const kivImageInfo* info);
// NIfTI datatype for a type code; 0 when there is none.
int GiplTypeToNiftiDatatype(short code);
