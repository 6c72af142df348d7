#include "app/kivEntryPoint.h"

#include <unistd.h>

#include <cstring>
#include <iostream>

#include "app/FusionRunSettings.h"
#include "app/kivHelpText.h"
#include "app/kivRunLabelFusion.h"
#include "util/kivCommandLine.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"
#include "util/kivVersion.h"

bool ScanVerbosityOption(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") != 0) continue;
    if (i + 1 < argc && !IsOptionName(argv[i + 1])) {
      int level = 1;
      if (!ReadWholeNumber(argv[i + 1], &level))
        return PrintError("option -v ", argv[i + 1], ": the value must be a whole number");
      SetVerbosity(level);
      ++i;
    } else {
      SetVerbosity(1);
    }
  }
  return true;
}

int RunEntryPoint(int argc, char** argv) {
  // The help words answer wherever they stand, before anything else is looked at.
  const kivHelpRequest request = FindHelpRequest(argc, argv);
  if (request == kivHelpRequest::Help) {
    PrintFullHelp();
    return 0;
  }
  if (request == kivHelpRequest::Version) {
    PrintText(VersionLine("vozOdudoVudi"), "\n");
    return 0;
  }
  if (!ScanVerbosityOption(argc, argv)) return 1;
  if (GetVerbosity() > 0) {
    PrintBanner();
    PrintIntroduction();
  }

  if (argc >= 6) {
    for (int i = 0; i < argc; ++i) PrintProgress(argv[i], " ");
    PrintProgress("\n");
    // The whole command line is checked before the first file is read: a typo costs no run.
    if (!CheckFusionRunOptions(argc, argv)) return 1;
    return RunLabelFusion(argc, argv);
  }

  const bool extended = argc == 2 && std::strcmp(argv[1], "-HH") == 0;
  if (argc > 1 && !extended) {
    // A script that left out an argument must fail at once, not wait on its open standard input.
    PrintError("a fusion run needs 5 arguments before the options, ", argc - 1, " given");
    PrintUsage(true);
    return 1;
  }
  if (extended)
    PrintFullHelp();
  else
    PrintUsage();
  // Keeps a console window open when the tool is started by double-click; the value is unused.
  if (argc == 1 && isatty(STDIN_FILENO)) {
    int unused = 0;
    std::cin >> unused;
  }
  return 0;
}
