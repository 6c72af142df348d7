#pragma once

#include <string>

#include "io/kivVoxelConversion.h"

template <typename T>
class kivImageDataT;

// The formats read and written through ITK's image IO: MetaImage (".mha", ".mhd"), NRRD (".nrrd",
// ".nhdr") and a folder holding one DICOM series (GDCM). ITK hands over the stored elements and the
// world; the conversion rule of kivVoxelConversion.h and kivImageInfo's geometry rule then decide
// values and positions as for every other reader, and the world as ITK read it is kept in the
// volume's file geometry so that outputs carry it unchanged.

// name's lower-cased extension is "mha", "mhd", "nrrd" or "nhdr"; the volume is reshaped only on
// success. Scalar images of 2 to 4 dimensions.
bool ReadItkImage(kivImageDataT<short>* image, const std::string& name, kivVoxelRole role);
// The one series in folder, sorted by slice position, with each slice's rescale slope and
// intercept applied. A folder with no series, or with several, is an error line that lists them.
bool ReadDicomSeries(kivImageDataT<short>* image, const std::string& folder, kivVoxelRole role);
// Single-file MetaImage (".mha") or NRRD (".nrrd"), compressed, written to a temporary file and
// renamed; short volumes as 16-bit integers, float volumes as 32-bit floats.
bool WriteItkImage(const kivImageDataT<short>* image, unsigned short dataType, const std::string& name);
bool WriteItkImage(const kivImageDataT<float>* image, unsigned short dataType, const std::string& name);
