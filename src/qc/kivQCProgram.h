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

// False after one "error:" line when the picture's folder is missing or not writable, so that a
// long run can refuse a picture it could not save before it starts.
bool CheckPictureFolder(const std::string& pictureName);
