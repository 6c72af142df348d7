#pragma once

// The texts of the entry point: banner, introduction, usage and full help. The option lines of the
// usage and the help are generated from the option table (DescribeFusionOptions), so they show
// every option with its values, range and default. Printed whatever the verbosity level.

void PrintBanner();
void PrintIntroduction();
// The call, its arguments, what a run without a method option does, and the method and accuracy
// options. toStandardError: the usage after a failed call, where it explains the error line above it.
void PrintUsage(bool toStandardError = false);
// The usage's call and arguments, then every option by group, list files, outputs and exit codes
// ("-h", "--help", and after the banner "-HH").
void PrintFullHelp();
