#include "io/kivNiftiImageIO.h"

#include "util/kivMessage.h"

bool ReadNiftiImage(kivImageDataT<short>*, std::string name) {
  return PrintError("Open nifti image ", name, " failed");
}
bool WriteNiftiImage(const kivImageDataT<short>*, unsigned short, std::string name) {
  return PrintError("NIfTI writer not available for ", name);
}
bool WriteNiftiImage(const kivImageDataT<float>*, unsigned short, std::string name) {
  return PrintError("NIfTI writer not available for ", name);
}
bool NiftiImageToImageInfo(kivImageInfo*, const nifti_image*) { return PrintError("NIfTI header mapping not available"); }
bool ImageInfoToNiftiImage(nifti_image* nim, const kivImageInfo*) { return nim != nullptr; }
int GiplTypeToNiftiDatatype(short) { return 0; }
