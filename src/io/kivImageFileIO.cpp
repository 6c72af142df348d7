#include "io/kivImageFileIO.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "image/kivImageDataT.h"
#include "io/kivFileNameUtils.h"
#include "io/kivGiplImageIO.h"
#include "io/kivItkImageIO.h"
#include "io/kivNiftiImageIO.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

const char* const kKnownImageFormats =
    ".nii, .nii.gz, .hdr/.img, .gipl, .mha, .mhd, .nrrd, .nhdr, or a folder holding one DICOM series";

namespace {

// The extension of name in lower case ("nii.gz" as one), with its spelling in the name.
std::string LowerExtension(const std::string& name, std::string* asWritten) {
  std::string lower = name;
  ToLowerCase(lower);
  const std::string ext = GetFileExtension(lower);
  if (asWritten != nullptr) *asWritten = name.substr(name.size() - ext.size());
  return ext;
}

bool IsNiftiFamily(const std::string& lowerExt) {
  return lowerExt == "nii" || lowerExt == "nii.gz" || lowerExt == "hdr" || lowerExt == "img";
}

// The NIfTI library takes only all-lower or all-upper NIfTI extensions.
bool IsMixedCase(const std::string& text) {
  std::string lower = text;
  ToLowerCase(lower);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text != lower && text != upper;
}

bool RefuseMixedCase(const char* what, const std::string& name, const std::string& asWritten) {
  return PrintError(what, name, " failed: the mixed-case extension '.", asWritten,
                    "' is refused by NIfTI readers; write it in lower or upper case");
}

template <typename T>
bool SaveImageFileT(const kivImageDataT<T>* image, unsigned short dataType, const std::string& name) {
  if (image == nullptr) return PrintError("try to save zero pointer image");
  const std::string file = CompletedImageFileName(name);
  if (!CheckImageFileNameWritable(file)) return false;
  const std::string ext = LowerExtension(file, nullptr);
  if (ext == "gipl") return WriteGiplImage(image, dataType, file);
  if (ext == "mha" || ext == "nrrd") return WriteItkImage(image, dataType, file);
  return WriteNiftiImage(image, dataType, file);
}

template <typename T>
unsigned short DefaultDataType(const kivImageDataT<T>* image, unsigned short fallback) {
  // Null gets through here so that SaveImageFileT can report it.
  if (image == nullptr) return fallback;
  const unsigned short code = image->GetDataType();
  return code == 0 || code > 255 ? fallback : code;
}

// An error line saying why name cannot be read as it stands: missing, or not readable.
bool RefuseUnreadable(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return PrintError("Open image ", name, " failed: the file does not exist");
    return PrintError("Open image ", name, " failed: ", std::strerror(errno));
  }
  return PrintError("Open image ", name, " failed: the file cannot be opened for reading (", std::strerror(EACCES), ")");
}

}  // namespace

std::string OutputFormatOfSource(const std::string& sourceName) {
  const std::string ext = LowerExtension(sourceName, nullptr);
  if (ext == "mha" || ext == "mhd") return "mha";
  if (ext == "nrrd" || ext == "nhdr") return "nrrd";
  return std::string();
}

std::string CompletedImageFileName(const std::string& name, const std::string& outputFormat) {
  std::string asWritten;
  const std::string ext = LowerExtension(name, &asWritten);
  // Header-and-data names are kept too, for the writer to refuse them by name.
  if (ext == "gipl" || ext == "nii" || ext == "mha" || ext == "nrrd" || ext == "mhd" || ext == "nhdr") return name;
  // The lower-cased extension may say "nii.gz" while the name itself does not (".NII.GZ").
  if (ext == "nii.gz") return name;
  const std::string completion = outputFormat == "mha" || outputFormat == "nrrd" ? outputFormat : "nii.gz";
  if (name.size() > 1 && name.back() == '.') return name + completion;
  return name + "." + completion;
}

bool CheckImageFileNameWritable(const std::string& completedName) {
  std::string asWritten;
  const std::string ext = LowerExtension(completedName, &asWritten);
  if (IsNiftiFamily(ext) && IsMixedCase(asWritten)) return RefuseMixedCase("Save image ", completedName, asWritten);
  if (ext == "mhd" || ext == "nhdr")
    return PrintError("Save image ", completedName, " failed: header-and-data pairs (.mhd, .nhdr) are not written; ",
                      "name it .mha or .nrrd");
  return true;
}

std::string OpenedImageFileName(const std::string& name) {
  const std::string ext = LowerExtension(name, nullptr);
  if (ext == "nii" || ext == "nii.gz") return ResolveNiftiFileName(name);
  return name;
}

bool OpenImageFile(kivImageDataT<short>* image, std::string name, kivVoxelRole role) {
  if (image == nullptr) return PrintError("open image ", name, " into a null volume");
  if (name.empty()) return PrintError("Open image failed: the file name is empty");
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ReadDicomSeries(image, name, role);
  std::string asWritten;
  const std::string ext = LowerExtension(name, &asWritten);
  if (IsNiftiFamily(ext) && IsMixedCase(asWritten)) return RefuseMixedCase("Open image ", name, asWritten);
  const bool known = ext == "gipl" || IsNiftiFamily(ext) || ext == "mha" || ext == "mhd" || ext == "nrrd" ||
                     ext == "nhdr";
  if (!known && !FileExists(name)) return RefuseUnreadable(name);
  if (!known) {
    if (ext.empty() || ext.find('/') != std::string::npos)
      return PrintError("Open image ", name, " failed: the name has no extension to tell its format; known: ",
                        kKnownImageFormats);
    return PrintError("Open image ", name, " failed: unknown image format '.", asWritten, "'; known: ", kKnownImageFormats);
  }
  // A pair is checked by its reader, which names the missing half.
  if (ext == "nii" || ext == "nii.gz") {
    if (!FileExists(ResolveNiftiFileName(name))) return RefuseUnreadable(name);
  } else if (ext != "hdr" && ext != "img" && !FileExists(name)) {
    return RefuseUnreadable(name);
  }
  if (ext == "gipl") return ReadGiplImage(image, name, role);
  if (IsNiftiFamily(ext)) return ReadNiftiImage(image, name, role);
  return ReadItkImage(image, name, role);
}

bool SaveImageFile(const kivImageDataT<short>* image, std::string name) {
  return SaveImageFileT(image, DefaultDataType(image, kivImageInfo::kTypeShort), name);
}

bool SaveImageFile(const kivImageDataT<float>* image, std::string name) {
  return SaveImageFileT(image, DefaultDataType(image, kivImageInfo::kTypeFloat), name);
}

// The code is passed on without the fallback, so the NIfTI writer refuses 0.
bool SaveImageFile(const kivImageDataT<short>* image, unsigned short dataType, std::string name) {
  return SaveImageFileT(image, dataType, name);
}

bool SaveImageFile(const kivImageDataT<float>* image, unsigned short dataType, std::string name) {
  return SaveImageFileT(image, dataType, name);
}
