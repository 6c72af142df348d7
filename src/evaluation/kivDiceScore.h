#pragma once

#include "metrics/kivDiceScore.h"

// "vozDice ReferenceLabel TestLabel" or "vozDice ReferenceLabel -vote nAtlas LabelAtlasList.txt"
// (the plain majority vote of the listed atlas labels); prints per-label and mean Dice and
// returns the exit code.
int RunDiceProgram(int argc, char** argv);
