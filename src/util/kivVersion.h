#pragma once

#include <string>

// The project's version (set once, in the top CMakeLists.txt) and the git commit of the checkout
// the programs were built from. Every program's banner and --version line read them here.

const char* ProjectVersion();
// "" when the programs were not built from a git checkout.
const char* BuildCommit();
// "vozDice 2.2 (git 1a2b3c4d5e6f)", or without the parenthesis outside a checkout.
std::string VersionLine(const char* program);
