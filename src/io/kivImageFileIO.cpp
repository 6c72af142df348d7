#include "io/kivImageFileIO.h"

#include "image/kivImageDataT.h"
#include "io/kivFileNameUtils.h"
#include "io/kivGiplImageIO.h"
#include "io/kivNiftiImageIO.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

template <typename T>
bool SaveImageFileT(const kivImageDataT<T>* image, unsigned short dataType, const std::string& name) {
  if (image == nullptr) return PrintError("try to save zero pointer image");
  const std::string file = CompletedImageFileName(name);
  std::string ext = GetFileExtension(file);
  ToLowerCase(ext);
  if (ext == "gipl") return WriteGiplImage(image, dataType, file);
  return WriteNiftiImage(image, dataType, file);
}

template <typename T>
unsigned short DefaultDataType(const kivImageDataT<T>* image, unsigned short fallback) {
  if (image == nullptr) return fallback;
  const unsigned short code = image->GetDataType();
  return code == 0 || code > 255 ? fallback : code;
}

}  // namespace

std::string CompletedImageFileName(const std::string& name) {
  std::string ext = GetFileExtension(name);
  ToLowerCase(ext);
  if (ext == "gipl" || ext == "nii") return name;
  // The lower-cased extension may say "nii.gz" while the name itself does not (".NII.GZ").
  if (ext == "nii.gz" && name.find("nii.gz") != std::string::npos) return name;
  if (name.size() > 1 && name.back() == '.') return name + "nii.gz";
  return name + ".nii.gz";
}

std::string OpenedImageFileName(const std::string& name) {
  const std::string ext = GetFileExtension(name);
  if (ext == "nii" || (ext == "nii.gz" && name.find("nii.gz") != std::string::npos)) return ResolveNiftiFileName(name);
  return name;
}

bool OpenImageFile(kivImageDataT<short>* image, std::string name, kivVoxelRole role) {
  if (image == nullptr) return PrintError("open image ", name, " into a null volume");
  const std::string ext = GetFileExtension(name);
  if (ext == "gipl") return ReadGiplImage(image, name, role);
  if (ext == "nii") return ReadNiftiImage(image, name, role);
  if (ext == "nii.gz" && name.find("nii.gz") != std::string::npos) return ReadNiftiImage(image, name, role);
  return false;
}

bool SaveImageFile(const kivImageDataT<short>* image, std::string name) {
  return SaveImageFileT(image, DefaultDataType(image, kivImageInfo::kTypeShort), name);
}

bool SaveImageFile(const kivImageDataT<float>* image, std::string name) {
  return SaveImageFileT(image, DefaultDataType(image, kivImageInfo::kTypeFloat), name);
}

bool SaveImageFile(const kivImageDataT<short>* image, unsigned short dataType, std::string name) {
  return SaveImageFileT(image, dataType, name);
}

bool SaveImageFile(const kivImageDataT<float>* image, unsigned short dataType, std::string name) {
  return SaveImageFileT(image, dataType, name);
}
