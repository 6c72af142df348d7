/*
 * Passes the command line unchanged to RunEntryPoint, whose result becomes the exit code.
 */
#include "app/kivEntryPoint.h"

int main(int argc, char** argv) { return RunEntryPoint(argc, argv); }
