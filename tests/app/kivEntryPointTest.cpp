/*
 * Runs the built fusion tool as a separate process and checks what a user sees: the banner, the
 * help texts, the error lines, the stream each goes to and the exit code. The cases range from no
 * arguments, through calls with too few, to full calls with bad numbers, and they need no image
 * files because each ends before a fusion starts. The last test differs: it calls
 * ScanVerbosityOption directly and reads the level back from the process-wide setting.
 */
#include "app/kivEntryPoint.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

// Only the first and last lines of the usage are kept here. The tests find the block by its two
// ends, so a change to the lines between them shows up only in the line count of the -HH test.
const char kUsageFirst[] =
    "  Usage: vozOdudoVudi TargetImage TargetLabelSavePre nAtlas ImageAtlasList.txt "
    "LabelAtlasList.txt [options]\n";
const char kUsageLast[] =
    "  TargetLabelSavePre_[labelvalue].nii.gz (posterior probability), TargetLabelSavePre.nii.gz "
    "(label fusion result)\n\n";
const char kExtendedFirst[] = "  <-mlr r>                ([1]: global MLR;";
const char kExtendedLast[] =
    "  <-whsla>                (input label image should be first processed for LA, change "
    "421,660-690 to LA)\n";

// Blank lines inside the text are kept, but a final newline adds no empty line: "a\n\nb\n" gives
// three lines. The line count of the extended help relies on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ExpectBannerAndIntroduction(const std::string& out) {
  const std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 6u);
  // 2 + 65 + 2 = 69 characters, the width that the loop below asks of all four banner lines.
  const std::string frame = "* " + std::string(65, '*') + " *";
  EXPECT_EQ(frame, lines[0]);
  EXPECT_EQ(frame, lines[3]);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(69u, lines[i].size());
    EXPECT_EQ('*', lines[i].front());
    EXPECT_EQ('*', lines[i].back());
  }
  EXPECT_NE(std::string::npos, lines[1].find("rorodiv, version 2.2"));
  EXPECT_EQ("", lines[4]);
  EXPECT_EQ("  This tool provides the label fusion methods from the papers below:", lines[5]);
  EXPECT_NE(std::string::npos, out.find("\nand\n"));
}

TEST(kivEntryPoint, AlonePrintsBannerIntroductionAndUsage) {
  kivtest::TempDir dir;
  const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.err);
  ExpectBannerAndIntroduction(r.out);
  const size_t usage = r.out.find(kUsageFirst);
  ASSERT_NE(std::string::npos, usage);
  // The introduction has a line holding just "and"; its position before the usage fixes the order
  // of the two texts.
  EXPECT_LT(r.out.find("\nand\n"), usage);
  // The usage is the last thing printed.
  const std::string last = kUsageLast;
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(last, r.out.substr(r.out.size() - last.size()));
  EXPECT_EQ(std::string::npos, r.out.find(kExtendedFirst));
}

TEST(kivEntryPoint, ExtendedHelpForLoneHH) {
  kivtest::TempDir dir;
  const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {"-HH"}, "3\n");
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.err);
  ExpectBannerAndIntroduction(r.out);
  const size_t usageEnd = r.out.find(kUsageLast);
  ASSERT_NE(std::string::npos, usageEnd);
  // The extended help must start at the very next character after the usage. If it is missing,
  // find returns npos, which cannot equal this sum.
  EXPECT_EQ(usageEnd + std::string(kUsageLast).size(), r.out.find(kExtendedFirst));
  const std::string last = kExtendedLast;
  EXPECT_EQ(last, r.out.substr(r.out.size() - last.size()));
  // Usage: 16 lines plus two blank ones; extended help: 16 lines.
  EXPECT_EQ(34u, Lines(r.out.substr(r.out.find(kUsageFirst))).size());
}

// One to five arguments (but a lone -HH) are a broken call: an error line and the usage on
// standard error, exit 1, and no read of standard input, which a calling script may hold open.
TEST(kivEntryPoint, OneToFiveArgumentsFailWithUsageOnStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {"-HH with another argument", {"-HH", "x"}, "error: a fusion run needs 5 arguments before the options, 2 given\n"},
      {"another argument before -HH", {"-v", "-HH"}, "error: a fusion run needs 5 arguments before the options, 2 given\n"},
      {"lower case", {"-hh"}, "error: a fusion run needs 5 arguments before the options, 1 given\n"},
      {"one argument", {"t.nii.gz"}, "error: a fusion run needs 5 arguments before the options, 1 given\n"},
      {"list missing", {"t.nii.gz", "out", "4", "img.txt"}, "error: a fusion run needs 5 arguments before the options, 4 given\n"},
  };
  kivtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text given as standard input is stored as tool.in, which is why that name is in the
    // expected file set below.
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), c.args, "3\n");
    EXPECT_EQ(1, r.exitCode);
    ExpectBannerAndIntroduction(r.out);
    EXPECT_EQ(std::string::npos, r.out.find(kUsageFirst));
    ASSERT_GE(r.err.size(), std::string(c.error).size());
    EXPECT_EQ(c.error, r.err.substr(0, std::string(c.error).size()));
    // The usage must follow the error line directly, with nothing between them on standard error.
    EXPECT_EQ(std::string(c.error) + kUsageFirst, r.err.substr(0, std::string(c.error).size() + std::string(kUsageFirst).size()));
    EXPECT_EQ(std::string::npos, r.err.find(kExtendedFirst));
    // Nothing but the captured streams is left in the folder.
    EXPECT_EQ((std::set<std::string>{"tool.err", "tool.in", "tool.out"}), kivtest::FilesIn(dir.Path(), ""));
  }
}

TEST(kivEntryPoint, BadNumbersBeforeAnyFileIsOpened) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  // 3abc and 2.9 would pass as 3 and 2 if only the leading digits were read. -3 is a whole number,
  // so it gets past that check and fails the range check with a different message.
  const Case cases[] = {
      {"nAtlas with letters", {"t.nii.gz", "out", "3abc", "img.txt", "lab.txt"},
       "error: nAtlas 3abc: the number of atlases must be a whole number\n"},
      {"nAtlas a fraction", {"t.nii.gz", "out", "2.9", "img.txt", "lab.txt"},
       "error: nAtlas 2.9: the number of atlases must be a whole number\n"},
      {"nAtlas empty", {"t.nii.gz", "out", "", "img.txt", "lab.txt"},
       "error: nAtlas : the number of atlases must be a whole number\n"},
      {"nAtlas negative", {"t.nii.gz", "out", "-3", "img.txt", "lab.txt"},
       "error: num of atlases (-3) should be more than 1\n"},
      {"verbosity not a number", {"t.nii.gz", "out", "4", "img.txt", "lab.txt", "-v", "x"},
       "error: option -v x: the value must be a whole number\n"},
  };
  kivtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), c.args);
    EXPECT_EQ(1, r.exitCode);
    // The whole of standard error is compared, so a second message, such as one about the image
    // files that do not exist, would fail the test.
    EXPECT_EQ(c.error, r.err);
    EXPECT_EQ((std::set<std::string>{"tool.err", "tool.out"}), kivtest::FilesIn(dir.Path(), ""));
  }
}

TEST(kivEntryPoint, RunWithTooFewAtlasesFails) {
  kivtest::TempDir dir;
  const kivtest::ToolResult r =
      kivtest::RunTool(dir.Path(), {"t.nii.gz", "out", "1", "img.txt", "lab.txt"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("error: num of atlases (1) should be more than 1\n", r.err);
  // The arguments are echoed to standard output before the atlas count is refused, each followed
  // by a space, so the line ends in a space.
  EXPECT_NE(std::string::npos, r.out.find(" t.nii.gz out 1 img.txt lab.txt \n"));
  EXPECT_EQ(std::string::npos, r.out.find("Usage:"));
}

TEST(kivEntryPoint, VerbosityScan) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    int level;
  };
  // A -v with no number after it means level 1. A leading minus does not settle the matter: -2 is
  // taken as the value, while -nomlr is left as the next option.
  const Case cases[] = {
      {"no -v", {"a", "b"}, 7},
      {"last argument", {"a", "-v"}, 1},
      {"with value", {"-v", "3", "a"}, 3},
      {"negative value", {"-v", "-2"}, -2},
      {"followed by option", {"-v", "-nomlr"}, 1},
      {"last one wins", {"-v", "0", "x", "-v", "2"}, 2},
      {"exact match only", {"-V", "3", "-vv", "4"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the level to 7 afresh for each case. No -v case expects 7, so reading 7 back means that
    // no option was applied.
    kivVerbosityGuard restore(7);
    // The program name takes slot 0, as in a real argv, so the options under test start at index
    // 1.
    std::vector<const char*> argv = {"vozOdudoVudi"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ScanVerbosityOption(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(c.level, GetVerbosity());
  }
}

}  // namespace
