/*
 * Passes the command line unchanged to RunPhantomProgram, whose result becomes the exit code.
 */
#include "app/kivPhantom.h"

int main(int argc, char** argv) { return RunPhantomProgram(argc, argv); }
