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

// The file the posterior of one label (its value in the label file) is written to: from pattern
// when it is not empty (its integer field taking value, completed as any output); beside the label
// file in its format when prefix names that file itself ("fused.nii.gz" gives "fused_205.nii.gz");
// otherwise prefix, "_" and the value, completed as any output ("fused" gives "fused_205.nii.gz").
// Completion is to outputFormat ("mha", "nrrd"; empty: NIfTI), as CompletedImageFileName does.
std::string PosteriorOutputName(const std::string& prefix, const std::string& pattern, short value,
                                const std::string& outputFormat = std::string());

// False after one "error:" line when name (an output prefix or pattern) ends in the extension of an
// image format the writers do not write; it would otherwise be completed to a NIfTI name.
bool CheckOutputFormatWritable(const std::string& name);

// Divides every voxel by scale, rounding towards zero, to undo the atlas label scaling.
void DivideLabels(kivImageDataT<short>* labels, int scale);
