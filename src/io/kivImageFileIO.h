#pragma once

#include <string>

#include "io/kivVoxelConversion.h"

template <typename T>
class kivImageDataT;

// The single entry to image files: picks the reader or writer from the extension, compared
// without regard to case. Reading: NIfTI-1 and NIfTI-2 (".nii", ".nii.gz"), ".hdr"/".img" pairs
// (NIfTI-1 or Analyze 7.5) and GIPL through the project's own readers; MetaImage (".mha",
// ".mhd"), NRRD (".nrrd", ".nhdr") and a folder holding one DICOM series through ITK's image IO.
// Writing: NIfTI ("nii", "nii.gz"), GIPL, MetaImage (".mha") and NRRD (".nrrd"). The NIfTI
// library refuses mixed-case NIfTI names (".Nii"), so both directions refuse them with a reason.

// The formats the readers know, for the lines that refuse a name.
extern const char* const kKnownImageFormats;

// The output format of volumes read from sourceName: "mha" for MetaImage, "nrrd" for NRRD,
// empty for every other source (their outputs are NIfTI).
std::string OutputFormatOfSource(const std::string& sourceName);
// The file SaveImageFile writes for name: name itself when it ends in ".gipl", ".nii", ".nii.gz",
// ".mha" or ".nrrd" (any case; also ".mhd" and ".nhdr", which the writer refuses), otherwise
// name completed to ".mha" or ".nrrd" when outputFormat says so, else to ".nii.gz".
std::string CompletedImageFileName(const std::string& name, const std::string& outputFormat = std::string());
// False after an error line naming the file when SaveImageFile would refuse the completed name
// (a mixed-case NIfTI extension, a header-and-data pair), so a run can refuse it before its work.
bool CheckImageFileNameWritable(const std::string& completedName);

// The file OpenImageFile reads for name: for NIfTI names the one of "x.nii" and "x.nii.gz" that
// exists (name itself first), otherwise name.
std::string OpenedImageFileName(const std::string& name);

// image must not be null; it is reshaped to the file's geometry. The role decides how values that
// do not fit 16 bits are treated (refused for labels, mapped for intensities). Every failure is an
// error line naming the file and the reason.
bool OpenImageFile(kivImageDataT<short>* image, std::string name,
                   kivVoxelRole role = kivVoxelRole::Intensity);
// Writes with the volume's own type code (0 or above 255: 15 for short, 64 for float) to
// CompletedImageFileName(name).
bool SaveImageFile(const kivImageDataT<short>* image, std::string name);
bool SaveImageFile(const kivImageDataT<float>* image, std::string name);
bool SaveImageFile(const kivImageDataT<short>* image, unsigned short dataType, std::string name);
bool SaveImageFile(const kivImageDataT<float>* image, unsigned short dataType, std::string name);
