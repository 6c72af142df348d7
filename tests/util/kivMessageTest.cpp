#include "util/kivMessage.h"

#include <gtest/gtest.h>

TEST(kivMessage, PrefixesStreamsAndGates) {
  kivVerbosityGuard guard(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PrintError("num of labels ", 1));
  PrintWarning("w");
  PrintSuccess("\tstep ", 2.5f);
  PrintDebug("hidden");
  PrintProgress(".");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "error: num of labels 1\nwarning: w\n");
  EXPECT_EQ(out, "success: \tstep 2.5\n.");
}

TEST(kivMessage, GuardRestoresLevel) {
  SetVerbosity(3);
  {
    kivVerbosityGuard guard(0);
    EXPECT_EQ(GetVerbosity(), 0);
    testing::internal::CaptureStdout();
    PrintSuccess("silent");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_EQ(GetVerbosity(), 3);
  SetVerbosity(1);
}
