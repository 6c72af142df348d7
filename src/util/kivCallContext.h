#pragma once

#include <atomic>
#include <functional>
#include <string>

// The state one run of the library keeps apart from any other run in the process: its verbosity,
// its worker count and where its messages go. A run installs its context on the calling thread
// with kivCallContextScope; the parallel loop hands it on to its workers, so every message and
// every nested loop of the run sees it. Without a context the process-wide settings hold (the
// command-line programs' case).
struct kivCallContext {
  std::atomic<int> iVerbosity{1};
  std::atomic<int> iThreads{0};  // 0: all hardware threads
  // Receives every message text (whole lines or progress pieces), from any of the run's threads;
  // empty: the texts go to the process's stdout and stderr.
  std::function<void(bool toStderr, const std::string& text)> sink;
  // The stdout texts reach a terminal: a progress line is rewritten in place there.
  bool bTerminal = false;
};

// The calling thread's context; nullptr outside any run that installed one.
kivCallContext* GetCallContext();

// Installs context (not owned; may be nullptr) on the calling thread for the scope's lifetime.
class kivCallContextScope {
 public:
  explicit kivCallContextScope(kivCallContext* context);
  ~kivCallContextScope();
  kivCallContextScope(const kivCallContextScope&) = delete;
  kivCallContextScope& operator=(const kivCallContextScope&) = delete;

 private:
  kivCallContext* m_pSaved;
};
