#include "util/kivMessage.h"

#include <atomic>

#include "util/kivCallContext.h"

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

bool PrefixLastCapturedError(kivMessageCapture* capture, const std::string& text) {
  static const std::string kPrefix = "error: ";
  std::string& err = capture->sErr;
  for (std::string::size_type at = err.rfind(kPrefix); at != std::string::npos;
       at = at == 0 ? std::string::npos : err.rfind(kPrefix, at - 1)) {
    if (at != 0 && err[at - 1] != '\n') continue;
    err.insert(at + kPrefix.size(), text);
    return true;
  }
  return false;
}

void kiv_detail::Emit(std::ostream& os, const std::string& text) {
  if (t_pCapture != nullptr) {
    (&os == &std::cerr ? t_pCapture->sErr : t_pCapture->sOut) += text;
    return;
  }
  kivCallContext* context = GetCallContext();
  if (context != nullptr && context->sink) {
    context->sink(&os == &std::cerr, text);
    return;
  }
  os << text;
  os.flush();
}

int GetVerbosity() {
  const kivCallContext* context = GetCallContext();
  return context != nullptr ? context->iVerbosity.load() : g_iVerbosity.load();
}

void SetVerbosity(int level) {
  kivCallContext* context = GetCallContext();
  (context != nullptr ? context->iVerbosity : g_iVerbosity) = level;
}
