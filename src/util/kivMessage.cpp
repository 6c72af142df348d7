/*
 * Sends each finished text to the calling thread's capture if it has one, otherwise to the stream,
 * and holds the process-wide level.
 */
#include "util/kivMessage.h"

#include <atomic>

namespace {
// Atomic: file-reading workers check the level while printing.
std::atomic<int> g_iVerbosity{1};
}

namespace {
thread_local kivMessageCapture* t_pCapture = nullptr;  // not owned
}

void SetThreadMessageCapture(kivMessageCapture* capture) { t_pCapture = capture; }

// Prints all of stdout's text before stderr's. It goes through Emit, so a capture set on the
// calling thread receives it.
void ReplayMessageCapture(const kivMessageCapture& capture) {
  if (!capture.sOut.empty()) kiv_detail::Emit(std::cout, capture.sOut);
  if (!capture.sErr.empty()) kiv_detail::Emit(std::cerr, capture.sErr);
}

void kiv_detail::Emit(std::ostream& os, const std::string& text) {
  if (t_pCapture != nullptr) {
    (&os == &std::cerr ? t_pCapture->sErr : t_pCapture->sOut) += text;
    return;
  }
  os << text;
  os.flush();
}

int GetVerbosity() { return g_iVerbosity; }
void SetVerbosity(int level) { g_iVerbosity = level; }
