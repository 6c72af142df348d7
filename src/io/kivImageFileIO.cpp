#include "io/kivImageFileIO.h"

#include "io/kivGiplImageIO.h"
#include "io/kivNiftiImageIO.h"

bool OpenImageFile(kivImageDataT<short>* image, std::string name) { return ReadNiftiImage(image, name); }
bool SaveImageFile(const kivImageDataT<short>* image, std::string name) { return WriteNiftiImage(image, 15, name); }
bool SaveImageFile(const kivImageDataT<float>* image, std::string name) { return WriteNiftiImage(image, 64, name); }
bool SaveImageFile(const kivImageDataT<short>* image, unsigned short dataType, std::string name) {
  return WriteNiftiImage(image, dataType, name);
}
bool SaveImageFile(const kivImageDataT<float>* image, unsigned short dataType, std::string name) {
  return WriteNiftiImage(image, dataType, name);
}
