#pragma once

#include <string>
#include <vector>

// What every program of the project does with its command line before reading it: the help and
// version words, and the refusal of a word that looks like an option but is none.

enum class kivHelpRequest { None, Help, Version };

// "-h" or "--help" anywhere in argv[1..] asks for the help, else "--version" for the version line.
kivHelpRequest FindHelpRequest(int argc, const char* const* argv);

// Edit distance with adjacent transpositions (optimal string alignment): "-mehtod5" is 1 from
// "-method5".
int EditDistance(const std::string& a, const std::string& b);

// The known name nearest to word when it is near enough to be a typo of it (at most 2 edits and
// fewer than half of the name's characters), else "".
std::string NearestName(const std::string& word, const std::vector<std::string>& known);

// Prints "error: unknown option WORD (did you mean -NAME?)", or with "(PROGRAM --help lists the
// options)" when no name is near; returns false.
bool PrintUnknownOption(const std::string& word, const std::vector<std::string>& known, const char* program);
