#pragma once

#include <string>

// File-name helpers shared by the image readers and writers. "nii.gz" counts as one extension;
// comparisons are exact (no lower-casing), so the callers decide how case is treated.

// Text after the last ".", or "nii.gz" for names ending in ".nii.gz"; empty without a dot.
std::string GetFileExtension(std::string name);
// The name without the extension GetFileExtension reports ("x/y.nii.gz" gives "x/y").
std::string GetFileNameWithoutExtension(std::string name);
// The NIfTI file that exists for name: name itself, else its ".nii"/".nii.gz" sibling, else name.
std::string ResolveNiftiFileName(std::string name);
// True when the file can be opened for reading.
bool FileExists(std::string name);
