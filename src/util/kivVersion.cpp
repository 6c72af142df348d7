#include "util/kivVersion.h"

#include "kivBuildCommit.h"

const char* ProjectVersion() { return KIV_PROJECT_VERSION; }

const char* BuildCommit() { return kBuildCommit; }

std::string VersionLine(const char* program) {
  std::string line = std::string(program) + " " + ProjectVersion();
  if (*BuildCommit()) line += std::string(" (git ") + BuildCommit() + ")";
  return line;
}
