#pragma once

// The process entry behind main(): the "-v" scan, banner and introduction, then either the help
// texts with a blocking read of one integer from standard input, or one fusion run.

// Applies every "-v" of argv[1..]: level 1, or the value of a following non-option word; the last
// one wins.
void ScanVerbosityOption(int argc, const char* const* argv);

// Returns the process exit code.
int RunEntryPoint(int argc, char** argv);
