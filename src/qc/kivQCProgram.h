#pragma once

#include <string>

template <typename T>
class kivImageDataT;

// The vozQC program and the picture the fusion tool writes at the end of a run: both draw one
// kivQCPicture with the default window and the planes through the centre of the labels.

// "vozQC TargetImage LabelImage Picture.png [options]"; returns the exit code.
int RunQCProgram(int argc, char** argv);

// Draws target and labels (file names for the title) and writes the PNG; false after one
// "error:" line.
bool WriteQCPicture(const kivImageDataT<short>* target, const std::string& targetName,
                    const kivImageDataT<short>* labels, const std::string& labelName,
                    const std::string& pictureName);

// A probability image as floats in [0, 1]. Files are read through the 16-bit conversion, which
// stores float probabilities multiplied by a power of two; values above 1 are divided by the
// smallest power of two at or above the maximum. False after one "error:" line.
bool ReadPosteriorImage(const std::string& name, kivImageDataT<float>* posterior);

// False after one "error:" line when WriteQCPicture could not draw target (named targetName).
bool CheckQCPictureTarget(const kivImageDataT<short>* target, const std::string& targetName);

// False after one "error:" line when the picture's folder is missing or not writable, so that a
// long run can refuse a picture it could not save before it starts.
bool CheckPictureFolder(const std::string& pictureName);
