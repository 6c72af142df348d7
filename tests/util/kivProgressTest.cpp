#include "util/kivProgress.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "util/kivMessage.h"

namespace {

// Times vary: every "<digits>.<digit> s" becomes "T s" before comparing.
std::string WithoutTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9] s"), "T s");
}

TEST(kivProgress, SecondsWithOneDecimal) {
  struct Case { const char* name; double seconds; const char* text; };
  const Case cases[] = {{"zero", 0.0, "0.0"}, {"rounds", 2.46, "2.5"}, {"long", 125.04, "125.0"}, {"negative", -1.0, "0.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, FormatSeconds(c.seconds));
  }
}

// Not on a terminal: a plain line at each tenth passed (one for a jump over several), the last
// line with the stage's time, and nothing else.
TEST(kivProgress, PlainLinesAtTenths) {
  kivVerbosityGuard level(1);
  testing::internal::CaptureStdout();
  {
    kivProgressLine line("stage", 200, "voxels", false);
    for (long long done : {5, 25, 30, 110, 100, 199, 200}) line.Report(done);
    line.Finish();
    line.Finish();
  }
  const std::string out = WithoutTimes(testing::internal::GetCapturedStdout());
  EXPECT_EQ("success: stage:  12% of 200 voxels, T s elapsed, about T s left\n"
            "success: stage:  55% of 200 voxels, T s elapsed, about T s left\n"
            "success: stage:  99% of 200 voxels, T s elapsed, about T s left\n"
            "success: stage: 100% of 200 voxels in T s\n",
            out);
}

// On a terminal: one line rewritten in place (carriage return, no line break) until Finish ends it.
TEST(kivProgress, TerminalLineRewrittenInPlace) {
  kivVerbosityGuard level(1);
  testing::internal::CaptureStdout();
  {
    kivProgressLine line("stage", 1000, "voxels", true);
    line.Report(500);  // within the redraw interval of the first drawing: not drawn
    line.Finish();
  }
  const std::string out = WithoutTimes(testing::internal::GetCapturedStdout());
  EXPECT_EQ("\rsuccess: stage:   0% of 1000 voxels, T s elapsed\rsuccess: stage: 100% of 1000 voxels in T s      \n", out);
}

TEST(kivProgress, SilentAtLevelZeroAndEndedWhenLeftUnfinished) {
  {
    kivVerbosityGuard level(0);
    testing::internal::CaptureStdout();
    {
      kivProgressLine line("stage", 10, "voxels", true);
      line.Report(5);
      line.Finish();
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
  }
  kivVerbosityGuard level(1);
  testing::internal::CaptureStdout();
  { kivProgressLine line("stage", 10, "voxels", true); }
  EXPECT_EQ("\rsuccess: stage:   0% of 10 voxels, T s elapsed\n", WithoutTimes(testing::internal::GetCapturedStdout()));
}

}  // namespace
