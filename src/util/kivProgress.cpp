#include "util/kivProgress.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "util/kivCallContext.h"
#include "util/kivMessage.h"

namespace {
// A terminal line is redrawn at most this often (s): drawing is not the stage's work.
constexpr double kRedrawInterval = 0.1;
}  // namespace

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds < 0.0 ? 0.0 : seconds);
  return text;
}

double kivStopwatch::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

kivProgressLine::kivProgressLine(std::string title, long long total, std::string unit, bool onTerminal)
    : m_sTitle(std::move(title)), m_sUnit(std::move(unit)), m_nTotal(total), m_bTerminal(onTerminal) {
  if (m_bTerminal) Report(0);
}

kivProgressLine::~kivProgressLine() {
  // A stage that stopped early leaves its line as it stands, ended, so that an error line that
  // follows starts on a line of its own.
  if (!m_bFinished && m_bTerminal && m_nDrawnLength > 0 && GetVerbosity() > 0) PrintProgress("\n");
}

bool kivProgressLine::OnTerminal() {
  // A run's messages go where its caller says, and the caller knows whether that is a terminal.
  const kivCallContext* context = GetCallContext();
  if (context != nullptr) return context->bTerminal;
  return isatty(STDOUT_FILENO) == 1;
}

std::string kivProgressLine::Text(long long done, bool finished) const {
  const double elapsed = m_watch.Seconds();
  const int percent = m_nTotal > 0 ? static_cast<int>(100 * done / m_nTotal) : 100;
  std::ostringstream text;
  text << "success: " << m_sTitle << ": ";
  if (percent < 100) text << (percent < 10 ? "  " : " ");
  text << percent << "% of " << m_nTotal << " " << m_sUnit;
  if (finished) return text.str() + " in " + FormatSeconds(elapsed) + " s";
  text << ", " << FormatSeconds(elapsed) << " s elapsed";
  if (done > 0 && done < m_nTotal)
    text << ", about " << FormatSeconds(elapsed * static_cast<double>(m_nTotal - done) / static_cast<double>(done))
         << " s left";
  return text.str();
}

void kivProgressLine::Report(long long done) {
  if (m_bFinished || GetVerbosity() <= 0) return;
  if (done > m_nTotal) done = m_nTotal;
  if (done > m_nDone) m_nDone = done;
  if (m_bTerminal) {
    // The full line is Finish's.
    if (m_nTotal > 0 && m_nDone >= m_nTotal) return;
    const double now = m_watch.Seconds();
    if (m_fLastDraw >= 0.0 && now - m_fLastDraw < kRedrawInterval) return;
    m_fLastDraw = now;
    const std::string text = Text(m_nDone, false);
    // Blanks over what is left of a longer earlier line.
    const std::string blanks(m_nDrawnLength > text.size() ? m_nDrawnLength - text.size() : 0, ' ');
    m_nDrawnLength = text.size();
    PrintProgress("\r", text, blanks);
    return;
  }
  const int tenths = m_nTotal > 0 ? static_cast<int>(10 * m_nDone / m_nTotal) : 10;
  // The last tenth is Finish's line.
  if (tenths > m_iTenthsPrinted && tenths < 10) {
    m_iTenthsPrinted = tenths;
    PrintProgress(Text(m_nDone, false), "\n");
  }
}

void kivProgressLine::Finish() {
  if (m_bFinished) return;
  m_bFinished = true;
  if (GetVerbosity() <= 0) return;
  const std::string text = Text(m_nTotal, true);
  if (!m_bTerminal) {
    PrintProgress(text, "\n");
    return;
  }
  const std::string blanks(m_nDrawnLength > text.size() ? m_nDrawnLength - text.size() : 0, ' ');
  PrintProgress("\r", text, blanks, "\n");
}
