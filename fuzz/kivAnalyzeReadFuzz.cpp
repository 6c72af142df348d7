#include "fuzz/kivFuzzSupport.h"
#include "image/kivImageDataT.h"
#include "io/kivAnalyzeImageIO.h"

// The first 348 bytes of an input become the ".hdr" file, the rest the ".img" file; inputs shorter
// than a header leave the ".img" file absent.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivfuzz::Quiet();
  const size_t headerSize = size < 348 ? size : 348;
  const std::string hdr = kivfuzz::ScratchName(".hdr");
  const std::string img = kivfuzz::ScratchName(".img");
  if (!kivfuzz::WriteScratch(hdr, data, headerSize)) return 0;
  if (size > 348 && !kivfuzz::WriteScratch(img, data + 348, size - 348)) return 0;
  kivImageDataT<short> image;
  ReadAnalyzeImage(hdr, &image, true);
  std::remove(hdr.c_str());
  std::remove(img.c_str());
  return 0;
}
