#pragma once

// The fixed texts of the entry point: banner, introduction, usage and extended help ("-HH").
// Printed whatever the verbosity level; scripts and users read them as they stand.

void PrintBanner();
void PrintIntroduction();
// toStandardError: the usage after a failed call, where it explains the error line above it.
void PrintUsage(bool toStandardError = false);
void PrintExtendedHelp();
