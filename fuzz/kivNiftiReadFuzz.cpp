#include "fuzz/kivFuzzSupport.h"
#include "image/kivImageDataT.h"
#include "io/kivNiftiImageIO.h"

// Inputs that start with the gzip magic are read as ".nii.gz", all others as ".nii".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivfuzz::Quiet();
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string path = kivfuzz::ScratchName(gz ? ".nii.gz" : ".nii");
  if (!kivfuzz::WriteScratch(path, data, size)) return 0;
  kivImageDataT<short> image;
  ReadNiftiImage(&image, path);
  std::remove(path.c_str());
  return 0;
}
