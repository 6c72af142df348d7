/*
 * Passes each fuzzer input unchanged to the GIPL reader through a scratch file, ignoring whether
 * the read succeeds.
 */
#include "fuzz/kivFuzzSupport.h"
#include "image/kivImageDataT.h"
#include "io/kivGiplImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivfuzz::Quiet();
  const std::string path = kivfuzz::ScratchName(".gipl");
  if (!kivfuzz::WriteScratch(path, data, size)) return 0;
  kivImageDataT<short> image;
  ReadGiplImage(&image, path);
  std::remove(path.c_str());
  return 0;
}
