#pragma once

#include <iostream>
#include <sstream>
#include <string>

// The verbosity (the calling run's, see kivCallContext.h, else the process's) and the only place
// that writes messages: "error:" and "warning:" lines to stderr, "success:" lines (level > 0) and
// "debug:" lines (level > 1) to stdout, flushed; within a run that has a sink, to that sink.
// Callers pass the text pieces after the prefix; they are streamed unchanged, so tabs and spacing
// stay exactly as given.

int GetVerbosity();
void SetVerbosity(int level);

// Text a worker thread would have printed, kept so that the caller can print the workers' texts
// in item order afterwards: the output of a parallel pass then reads as that of a serial one.
struct kivMessageCapture {
  std::string sOut;  // what went to stdout
  std::string sErr;  // what went to stderr
};
// While capture is not null, the calling thread's messages go there instead of the streams.
void SetThreadMessageCapture(kivMessageCapture* capture);
// Prints a capture's texts to stdout and stderr.
void ReplayMessageCapture(const kivMessageCapture& capture);
// Puts text right after the "error: " of the last error line of a capture, so that one line says
// what failed and why; false (capture untouched) when it holds no error line.
bool PrefixLastCapturedError(kivMessageCapture* capture, const std::string& text);

namespace kiv_detail {
// Writes text to os, or to the calling thread's capture when one is set; flushed.
void Emit(std::ostream& os, const std::string& text);
template <typename... Args>
void WriteLine(std::ostream& os, const char* prefix, const Args&... args) {
  std::ostringstream line;
  line << prefix;
  (line << ... << args);
  line << '\n';
  Emit(os, line.str());
}
template <typename... Args>
void WritePiece(std::ostream& os, const Args&... args) {
  std::ostringstream piece;
  (piece << ... << args);
  Emit(os, piece.str());
}
}  // namespace kiv_detail

// Returns false so that report-and-fail is one statement: `return PrintError("...");`.
template <typename... Args>
bool PrintError(const Args&... args) {
  kiv_detail::WriteLine(std::cerr, "error: ", args...);
  return false;
}

template <typename... Args>
void PrintWarning(const Args&... args) {
  kiv_detail::WriteLine(std::cerr, "warning: ", args...);
}

template <typename... Args>
void PrintSuccess(const Args&... args) {
  if (GetVerbosity() > 0) kiv_detail::WriteLine(std::cout, "success: ", args...);
}

template <typename... Args>
void PrintDebug(const Args&... args) {
  if (GetVerbosity() > 1) kiv_detail::WriteLine(std::cout, "debug: ", args...);
}

// Prefix-less pieces of a progress line already started (dots, counts, the closing newline):
// same gate as "success:" lines.
template <typename... Args>
void PrintProgress(const Args&... args) {
  if (GetVerbosity() > 0) kiv_detail::WritePiece(std::cout, args...);
}

// Same as PrintProgress, gated like "debug:" lines.
template <typename... Args>
void PrintDebugProgress(const Args&... args) {
  if (GetVerbosity() > 1) kiv_detail::WritePiece(std::cout, args...);
}

// Ungated text on stdout (banner, usage, help): printed whatever the level.
template <typename... Args>
void PrintText(const Args&... args) {
  kiv_detail::WritePiece(std::cout, args...);
}

// Ungated text on stderr without a prefix, for the few fixed messages that carry none.
template <typename... Args>
void PrintErrorText(const Args&... args) {
  kiv_detail::WritePiece(std::cerr, args...);
}

// Sets the verbosity for a scope and restores the previous level on every exit path.
class kivVerbosityGuard {
 public:
  explicit kivVerbosityGuard(int level) : m_iSaved(GetVerbosity()) { SetVerbosity(level); }
  ~kivVerbosityGuard() { SetVerbosity(m_iSaved); }
  kivVerbosityGuard(const kivVerbosityGuard&) = delete;
  kivVerbosityGuard& operator=(const kivVerbosityGuard&) = delete;

 private:
  int m_iSaved;
};
