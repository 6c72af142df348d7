/*
 * Splits file names at their last dot, treating "nii.gz" as one extension, and looks on disk for
 * the compressed or plain sibling of a NIfTI name.
 */
#include "io/kivFileNameUtils.h"

#include <cstdio>

std::string GetFileExtension(std::string name) {
  const std::string::size_type last = name.rfind('.');
  if (last == std::string::npos) return std::string();
  const std::string ext = name.substr(last + 1);
  if (ext == "gz") {
    const std::string stem = name.substr(0, last);
    const std::string::size_type prev = stem.rfind('.');
    if (prev != std::string::npos && stem.compare(prev + 1, std::string::npos, "nii") == 0)
      return "nii.gz";
  }
  return ext;
}

std::string GetFileNameWithoutExtension(std::string name) {
  const std::string::size_type last = name.rfind('.');
  if (last == std::string::npos) return name;
  std::string stem = name.substr(0, last);
  // For "x/y.nii.gz" the stem is still "x/y.nii", so its last four characters go too; "a.gz" loses
  // only ".gz".
  if (name.compare(last + 1, std::string::npos, "gz") == 0 && GetFileExtension(stem) == "nii")
    stem.erase(stem.size() - 4);
  return stem;
}

std::string ResolveNiftiFileName(std::string name) {
  if (FileExists(name)) return name;
  const std::string ext = GetFileExtension(name);
  if (ext == "nii.gz") {
    // Dropping three characters turns "a.nii.gz" into "a.nii".
    const std::string plain = name.substr(0, name.size() - 3);
    if (FileExists(plain)) return plain;
  } else if (ext == "nii") {
    const std::string compressed = name + ".gz";
    if (FileExists(compressed)) return compressed;
  }
  return name;
}

// Opens the file instead of examining it, so one that exists but cannot be read counts as absent.
bool FileExists(std::string name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}
