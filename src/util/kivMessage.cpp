#include "util/kivMessage.h"

namespace {
int g_iVerbosity = 1;
}

int GetVerbosity() { return g_iVerbosity; }
void SetVerbosity(int level) { g_iVerbosity = level; }
