#include "io/kivAnalyzeImageIO.h"

#include "util/kivMessage.h"

int ReadAnalyzeImage(std::string name, kivImageDataT<short>*, bool) {
  PrintError("couldn't open ", name, " for read ");
  return -1;
}
