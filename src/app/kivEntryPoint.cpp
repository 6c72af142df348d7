#include "app/kivEntryPoint.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/kivHelpText.h"
#include "app/kivRunLabelFusion.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

void ScanVerbosityOption(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") != 0) continue;
    if (i + 1 < argc && !IsOptionName(argv[i + 1])) {
      SetVerbosity(std::atoi(argv[i + 1]));
      ++i;
    } else {
      SetVerbosity(1);
    }
  }
}

int RunEntryPoint(int argc, char** argv) {
  ScanVerbosityOption(argc, argv);
  PrintBanner();
  PrintIntroduction();

  if (argc >= 6) {
    for (int i = 0; i < argc; ++i) PrintProgress(argv[i], " ");
    PrintProgress("\n");
    return RunLabelFusion(argc, argv);
  }

  PrintUsage();
  if (argc == 2 && std::strcmp(argv[1], "-HH") == 0) PrintExtendedHelp();
  // Keeps a console window open when the tool is started by double-click; the value is unused.
  int unused = 0;
  std::cin >> unused;
  return 0;
}
