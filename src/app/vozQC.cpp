/*
 * Passes the command line unchanged to RunQCProgram, whose result becomes the exit code.
 */
#include "qc/kivQCProgram.h"

int main(int argc, char** argv) { return RunQCProgram(argc, argv); }
