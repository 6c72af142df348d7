#pragma once

#include <string>

template <typename T>
class kivImageDataT;

// Writes one posterior-probability image as a float volume on the posterior's grid, named prefix
// followed by "_" and the label value (completed to ".nii.gz" by the writer when needed).
bool SavePosteriorImage(const kivImageDataT<double>* posterior, const std::string& prefix,
                        short labelValue);
// The same for a posterior already in single precision (its file bytes are those of the double
// version's conversion).
bool SavePosteriorImage(kivImageDataT<float>* posterior, const std::string& prefix, short labelValue);

// Writes a posterior already in single precision to the file named (completed as any output).
bool SavePosteriorImageAs(kivImageDataT<float>* posterior, const std::string& fileName);

// Divides every voxel by scale, rounding towards zero, to undo the atlas label scaling.
void DivideLabels(kivImageDataT<short>* labels, int scale);
