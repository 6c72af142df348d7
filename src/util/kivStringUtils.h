#pragma once

#include <istream>
#include <string>

// In-place string helpers for option parsing and for list and settings files.
// The blank set is space, tab, line feed, carriage return and vertical tab.

void ToLowerCase(std::string& s);
void TrimLeft(std::string& s);
void TrimRight(std::string& s);
void Trim(std::string& s);
// True for "-name" words; "-5", "-.5", "-" and words without a leading dash are not options.
bool IsOptionName(std::string s);
bool IsNumber(std::string s);
// Strict readers for values a user typed: the whole word must be the number (no blanks, no
// trailing characters). ReadWholeNumber accepts an optional sign and decimal digits within the
// range of int; ReadFiniteNumber any finite decimal number. False, *value unchanged, otherwise.
bool ReadWholeNumber(const std::string& word, int* value);
bool ReadFiniteNumber(const std::string& word, double* value);
// Splits at the first "#", else the first "%", else the first "?"; tail keeps the marker.
void SplitAtComment(std::string& head, std::string& tail, const std::string& text);
// Next line of a settings text with content once the comment is cut and blanks are trimmed; that
// content goes to text. Lines are cut after 1023 characters, as read into a 1024-character buffer.
// False, text empty, when the stream ends first.
bool ReadContentLine(std::istream& in, std::string& text);

// A printf-style pattern with exactly one integer field ("post_%03d.nii.gz": "%", flags among
// "-+ 0", a width, "d" or "i"); "%%" stands for a percent sign. FormatIntegerPattern fills the
// field with value; only call it for patterns IsIntegerPattern accepts.
bool IsIntegerPattern(const std::string& pattern);
std::string FormatIntegerPattern(const std::string& pattern, int value);
