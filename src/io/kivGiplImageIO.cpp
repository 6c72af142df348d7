#include "io/kivGiplImageIO.h"

#include "util/kivMessage.h"

bool ReadGiplImage(kivImageDataT<short>*, std::string name) {
  return PrintError("open file ", name, " failed!");
}
bool ReadGiplHeader(kivImageInfo*, std::string name, bool) { return PrintError("open file ", name, " failed!"); }
bool WriteGiplImage(const kivImageDataT<short>*, unsigned short, std::string name) {
  return PrintError("Open File ", name, " as gipl file name Failed!");
}
bool WriteGiplImage(const kivImageDataT<float>*, unsigned short, std::string name) {
  return PrintError("Open File ", name, " as gipl file name Failed!");
}
const char* GetGiplTypeName(int) { return nullptr; }
