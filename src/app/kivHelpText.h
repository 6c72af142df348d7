#pragma once

// The fixed texts of the entry point: banner, introduction, usage and extended help ("-HH").
// Printed whatever the verbosity level; scripts and users read them as they stand.

void PrintBanner();
void PrintIntroduction();
void PrintUsage();
void PrintExtendedHelp();
