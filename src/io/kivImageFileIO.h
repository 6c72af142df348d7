#pragma once

#include <string>

#include "io/kivVoxelConversion.h"

template <typename T>
class kivImageDataT;

// The single entry to image files: picks the reader or writer from the extension.
// Reading: "gipl", "nii", "nii.gz" (case-sensitive). Writing: "gipl" and "nii"/"nii.gz" after
// lower-casing; any other name is completed to ".nii.gz".

// The file SaveImageFile writes for name: name itself for "gipl", "nii" and "nii.gz" (any case),
// otherwise name completed to ".nii.gz".
std::string CompletedImageFileName(const std::string& name);

// The file OpenImageFile reads for name: for NIfTI names the one of "x.nii" and "x.nii.gz" that
// exists (name itself first), otherwise name.
std::string OpenedImageFileName(const std::string& name);

// image must not be null; it is reshaped to the file's geometry. The role decides how values that
// do not fit 16 bits are treated (refused for labels, mapped for intensities).
bool OpenImageFile(kivImageDataT<short>* image, std::string name,
                   kivVoxelRole role = kivVoxelRole::Intensity);
// Writes with the volume's own type code (0 or above 255: 15 for short, 64 for float).
bool SaveImageFile(const kivImageDataT<short>* image, std::string name);
bool SaveImageFile(const kivImageDataT<float>* image, std::string name);
bool SaveImageFile(const kivImageDataT<short>* image, unsigned short dataType, std::string name);
bool SaveImageFile(const kivImageDataT<float>* image, unsigned short dataType, std::string name);
