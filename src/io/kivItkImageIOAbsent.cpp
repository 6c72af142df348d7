#include "io/kivItkImageIO.h"

#include "util/kivMessage.h"

// Stands in for kivItkImageIO.cpp in the clang fuzz build: Debian's ITK headers compile only with
// GCC, and the fuzz targets exercise the project's own readers.

bool ReadItkImage(kivImageDataT<short>*, const std::string& name, kivVoxelRole) {
  return PrintError("Open image ", name, " failed: this build reads no ITK formats");
}

bool ReadDicomSeries(kivImageDataT<short>*, const std::string& folder, kivVoxelRole) {
  return PrintError("Open image ", folder, " failed: this build reads no DICOM series");
}

bool WriteItkImage(const kivImageDataT<short>*, unsigned short, const std::string& name) {
  return PrintError("Save image ", name, " failed: this build writes no ITK formats");
}

bool WriteItkImage(const kivImageDataT<float>*, unsigned short, const std::string& name) {
  return PrintError("Save image ", name, " failed: this build writes no ITK formats");
}
