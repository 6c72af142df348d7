#pragma once

#include "metrics/kivDiceScore.h"

// "vozDice ReferenceLabel TestLabel" or "vozDice ReferenceLabel -vote nAtlas LabelAtlasList.txt
// [-seed n]" (the plain majority vote of the listed atlas labels, its ties from n when given), each
// with "-v level", or the help and version words; prints per-label and mean Dice and returns the
// exit code.
int RunDiceProgram(int argc, char** argv);
