#pragma once

#include <string>
#include <vector>

// Runs the built vozOdudoVudi executable as a child process with its output captured in files of
// a test's temporary directory, so end-to-end tests see exactly what a user's shell would.
namespace kivtest {

struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// stdinText == nullptr runs the tool with standard input closed; program defaults to vozOdudoVudi.
ToolResult RunTool(const std::string& workDir, const std::vector<std::string>& args,
                   const char* stdinText = nullptr, const char* program = KIV_TOOL_PATH);

}  // namespace kivtest
