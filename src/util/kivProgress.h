#pragma once

#include <chrono>
#include <string>
#include <utility>

// Seconds as the messages print them: one decimal ("2.5").
std::string FormatSeconds(double seconds);

// Wall time since construction (or the last Restart), in seconds.
class kivStopwatch {
 public:
  kivStopwatch() : m_start(std::chrono::steady_clock::now()) {}
  void Restart() { m_start = std::chrono::steady_clock::now(); }
  double Seconds() const;

 private:
  std::chrono::steady_clock::time_point m_start;
};

// The progress of one long stage over a known number of items (the voxels that need a decision),
// for a person to read: on a terminal one line that is rewritten in place with the percentage,
// the elapsed time and an estimate of the time left; otherwise (a pipe, a log file) a plain line
// at each tenth passed. Reported by the one thread that runs the stage, between its parallel
// batches; silent at verbosity 0 and below. Finish ends the line once, with the stage's time; a
// line left unfinished (a failed stage) is only ended.
class kivProgressLine {
 public:
  // title: what is counted ("label fusion"); unit: the items' name ("voxels").
  kivProgressLine(std::string title, long long total, std::string unit)
      : kivProgressLine(std::move(title), total, std::move(unit), OnTerminal()) {}
  // onTerminal: the line's form, whatever standard output is (for tests).
  kivProgressLine(std::string title, long long total, std::string unit, bool onTerminal);
  ~kivProgressLine();
  kivProgressLine(const kivProgressLine&) = delete;
  kivProgressLine& operator=(const kivProgressLine&) = delete;

  // done items of the total so far (not below the last report's).
  void Report(long long done);
  void Finish();
  // Whether the messages reach a terminal: as the run's context says, else whether standard
  // output is one now (asked once per line, at its start).
  static bool OnTerminal();

 private:
  std::string Text(long long done, bool finished) const;

  std::string m_sTitle;
  std::string m_sUnit;
  long long m_nTotal;
  long long m_nDone = 0;
  int m_iTenthsPrinted = 0;     // plain lines: the tenths already reported
  double m_fLastDraw = -1.0;    // terminal: seconds at the last redraw
  std::size_t m_nDrawnLength = 0;  // terminal: characters of the line drawn last, to blank them
  bool m_bFinished = false;
  bool m_bTerminal;
  kivStopwatch m_watch;
};
