#include "app/kivRunLabelFusion.h"

#include <cstdlib>

#include "util/kivMessage.h"

int RunLabelFusion(int argc, char** argv) {
  if (argc < 6) return PrintError("too few arguments for a fusion run"), 1;
  const int nAtlas = std::atoi(argv[3]);
  if (nAtlas < 2) {
    PrintError("num of atlases (", nAtlas, ") should be more than 1");
    return 1;
  }
  // The loading and fusion stages are not built into this tool yet: fail rather than pretend.
  PrintError("label fusion run is not available in this build");
  return 1;
}
