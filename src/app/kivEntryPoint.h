#pragma once

// The process entry behind main(): "-h"/"--help" (the full help) or "--version" anywhere answer
// at once; otherwise the "-v" scan, banner and introduction (not at level 0 or below), then either
// the help texts (without arguments from a terminal, followed by a blocking read of one integer
// from standard input), the usage on standard error for a call with 1 to 5 arguments, or one
// fusion run.

// Applies every "-v" of argv[1..]: level 1, or the value of a following non-option word; the last
// one wins. False after an "error:" line when that word is not a whole number.
bool ScanVerbosityOption(int argc, const char* const* argv);

// Returns the process exit code.
int RunEntryPoint(int argc, char** argv);
