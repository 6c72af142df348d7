/*
 * Joins quoted arguments into one shell command, waits for it to end and returns its exit code
 * with the output captured in files.
 */
#include "kivToolRunner.h"

#include <sys/wait.h>

#include <cstdlib>

#include "support/kivTestSupport.h"

namespace kivtest {
namespace {
std::string Quote(const std::string& s) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' and reopens
  // it: a'b becomes 'a'\''b'.
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

ToolResult RunTool(const std::string& workDir, const std::vector<std::string>& args,
                   const char* stdinText, const char* program) {
  // Fixed names: the next run in the same workDir overwrites both files.
  const std::string outFile = workDir + "/tool.out";
  const std::string errFile = workDir + "/tool.err";
  std::string cmd = Quote(program);
  for (const std::string& a : args) cmd += " " + Quote(a);
  if (stdinText) {
    const std::string inFile = workDir + "/tool.in";
    WriteTextFile(inFile, stdinText);
    cmd += " <" + Quote(inFile);
  } else {
    cmd += " <&-";
  }
  cmd += " >" + Quote(outFile) + " 2>" + Quote(errFile);
  const int status = std::system(cmd.c_str());
  ToolResult r;
  // -1 marks an abnormal end, apart from the exit codes 0 to 255.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadTextFile(outFile);
  r.err = ReadTextFile(errFile);
  return r;
}

}  // namespace kivtest
