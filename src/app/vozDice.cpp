#include "evaluation/kivDiceScore.h"

int main(int argc, char** argv) { return RunDiceProgram(argc, argv); }
