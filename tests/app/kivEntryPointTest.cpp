#include "app/kivEntryPoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "app/FusionRunSettings.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"
#include "util/kivVersion.h"

namespace {

const char kUsageFirst[] =
    "  Usage: vozOdudoVudi TargetImage TargetLabelSavePre nAtlas ImageAtlasList.txt "
    "LabelAtlasList.txt [options]\n";
const char kUsageLast[] = "\n  vozOdudoVudi --help lists every option.\n\n";
// Only the full help shows the ranking options and the exit codes.
const char kExtendedFirst[] = "\n  Atlas ranking:\n";
const char kExtendedLast[] = "  \"error:\" line on standard error).\n";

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
  const std::string frame = "* " + std::string(65, '*') + " *";
  EXPECT_EQ(frame, lines[0]);
  EXPECT_EQ(frame, lines[3]);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(69u, lines[i].size());
    EXPECT_EQ('*', lines[i].front());
    EXPECT_EQ('*', lines[i].back());
  }
  EXPECT_NE(std::string::npos, lines[1].find("vozOdudoVudi, version 2.2"));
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
  EXPECT_LT(r.out.find("\nand\n"), usage);
  // The usage is the last thing printed.
  const std::string last = kUsageLast;
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(last, r.out.substr(r.out.size() - last.size()));
  EXPECT_EQ(std::string::npos, r.out.find(kExtendedFirst));
  // The usage names the default's settings and the preset.
  EXPECT_NE(std::string::npos, r.out.find("Without a method option a run uses method 1"));
  EXPECT_NE(std::string::npos, r.out.find("\n  -preset name "));
}

TEST(kivEntryPoint, ExtendedHelpForLoneHHIsTheFullHelpAfterTheBanner) {
  kivtest::TempDir dir;
  const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {"-HH"}, "3\n");
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.err);
  ExpectBannerAndIntroduction(r.out);
  const kivtest::ToolResult help = kivtest::RunTool(dir.Path(), {"--help"});
  const size_t usage = r.out.find(kUsageFirst);
  ASSERT_NE(std::string::npos, usage);
  EXPECT_EQ(help.out, r.out.substr(usage));
  EXPECT_NE(std::string::npos, help.out.find(kExtendedFirst));
  const std::string last = kExtendedLast;
  ASSERT_GE(help.out.size(), last.size());
  EXPECT_EQ(last, help.out.substr(help.out.size() - last.size()));
}

// Help and version words answer wherever they stand: on stdout, exit 0, nothing read or written.
TEST(kivEntryPoint, HelpAndVersionWords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* firstLine;
  };
  const Case cases[] = {
      {"--help", {"--help"}, kUsageFirst},
      {"-h", {"-h"}, kUsageFirst},
      {"--help in a run", {"t.nii.gz", "out", "4", "img.txt", "lab.txt", "-method5", "2", "2", "--help"}, kUsageFirst},
      {"--version", {"--version"}, "vozOdudoVudi 2.2"},
      {"--version after a bad -v", {"-v", "x", "--version"}, "vozOdudoVudi 2.2"},
  };
  kivtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), c.args);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0u, r.out.find(c.firstLine)) << r.out.substr(0, 200);
    EXPECT_EQ((std::set<std::string>{"tool.err", "tool.out"}), kivtest::FilesIn(dir.Path(), ""));
  }
  const kivtest::ToolResult version = kivtest::RunTool(dir.Path(), {"--version"});
  EXPECT_EQ(1u, Lines(version.out).size()) << version.out;
}

// The help texts and the README come from one table: an option added to it but not documented
// fails here.
TEST(kivEntryPoint, HelpAndReadmeListEveryOptionOfTheTable) {
  kivtest::TempDir dir;
  const kivtest::ToolResult help = kivtest::RunTool(dir.Path(), {"--help"});
  std::ifstream readme(std::string(KIV_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.good());
  std::string readmeRows;
  for (std::string line; std::getline(readme, line);)
    if (line.rfind("| `", 0) == 0) readmeRows += line + "\n";
  const std::vector<FusionOptionDoc> options = DescribeFusionOptions();
  ASSERT_GT(options.size(), 30u);
  for (const FusionOptionDoc& o : options) {
    SCOPED_TRACE(o.name);
    const std::string head = "\n  " + o.name + (o.args.empty() ? "" : " " + o.args) + " ";
    EXPECT_NE(std::string::npos, help.out.find(head));
    if (!o.range.empty()) {
      EXPECT_NE(std::string::npos, help.out.find(o.range.substr(0, 20)));
    }
    const bool inReadme = readmeRows.find("`" + o.name + " ") != std::string::npos ||
                          readmeRows.find("`" + o.name + "`") != std::string::npos;
    EXPECT_TRUE(inReadme);
  }
  for (const char* word : {"`-h`", "`--help`", "`-HH`", "`--version`"}) EXPECT_NE(std::string::npos, readmeRows.find(word)) << word;
  EXPECT_GE(std::count(help.out.begin(), help.out.end(), '\n'), 100);
  // The lines that contradicted the tool, or named what a user cannot know, are gone; their
  // corrections say what the tool does.
  for (const char* gone : {"rorodiv", "ruzize", "Tarvo", "d:/data", "660-690", "[-1]: use patch vote", "(default, simple"}) {
    EXPECT_EQ(std::string::npos, help.out.find(gone)) << gone;
  }
  // Compared with the wrapping undone.
  const std::string flowing = std::regex_replace(help.out, std::regex("\\s+"), " ");
  for (const char* said : {"1: an atlas votes with its whole patch; any other value: at the voxel only",
                           "421, 760, 770, 780 and 790 become 420",
                           "any other value, jlf included: global ranking only", "-preset name",
                           "Without a method option a run uses method 1"}) {
    EXPECT_NE(std::string::npos, flowing.find(said)) << said;
  }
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

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Command lines through the tool on a real case: the exit code, the first line on standard error,
// and the files the run left beside its inputs.
TEST(kivEntryPoint, CommandLinesOnACase) {
  // The prefix and option words are relative to the case's folder where they begin with "%D/"; in
  // firstErrorLine, %D, %I and %L stand for the folder and the two list files' names.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int exitCode;
    std::string firstErrorLine;
    std::set<std::string> outputs;  // the files beginning with "out", "post" or "205" afterwards
    const char* nAtlas = "4";
    const char* prefix = "%D/out";
  };
  const std::set<std::string> labelsOnly = {"out.nii.gz"};
  const std::set<std::string> posteriors = {"out.nii.gz", "out_0.nii.gz", "out_205.nii.gz", "out_500.nii.gz",
                                            "out_850.nii.gz"};
  const Case cases[] = {
      {"typos refused before anything is read", {"-presets", "ct", "--threads", "2", "-mehtod5", "2", "2"}, 1,
       "error: unknown option -presets (did you mean -preset?)", {}},
      {"a typo after good options", {"-method5", "1", "1", "-mehtod5", "2", "2"}, 1,
       "error: unknown option -mehtod5 (did you mean -method5?)", {}},
      {"unknown option far from every name", {"-method5", "1", "1", "-xyzzy"}, 1,
       "error: unknown option -xyzzy (vozOdudoVudi --help lists the options)", {}},
      {"a value too many", {"-method5", "1", "1", "1"}, 1,
       "error: unexpected argument 1: it is neither an option nor an option's value", {}},
      {"values that look like options", {"-method5", "1", "1", "-sub", "-1", "-1", "-1", "-seed", "-3", "-mlr", "jlf",
                                          "-window", "-1000", "3000", "-v", "-saveprob"},
       0, "", posteriors},
      {"nAtlas below the lists", {"-method5", "1", "1"}, 0,
       "warning: nAtlas is 3: only the first 3 atlases of the 4 listed in %I and of the 4 listed in %L are used",
       labelsOnly, "3"},
      {"nAtlas as the lists", {"-method5", "1", "1"}, 0, "", labelsOnly, "4"},
      {"nAtlas above the lists", {"-method5", "1", "1"}, 1,
       "error: \t read line 5 Failed! (%I has 4 usable lines for 5 atlases)", {}, "5"},
      // Output names as users write them.
      {"prefix without an extension", {"-saveprob"}, 0, "", posteriors, "4", "%D/out"},
      {"prefix naming the label file", {"-saveprob"}, 0, "", posteriors, "4", "%D/out.nii.gz"},
      {"uncompressed label file", {"-saveprob"}, 0, "",
       {"out.nii", "out_0.nii", "out_205.nii", "out_500.nii", "out_850.nii"}, "4", "%D/out.nii"},
      {"GIPL label file", {}, 0, "", {"out.gipl"}, "4", "%D/out.gipl"},
      {"a format the tool cannot write", {"-saveprob"}, 1,
       "error: output %D/out.mgz: the tool cannot write .mgz files; name the output .nii.gz, .nii, .gipl, .mha or "
       ".nrrd",
       {}, "4",
       "%D/out.mgz"},
      {"posterior pattern", {"-posteriors", "%D/post_%03d.nii.gz"}, 0, "",
       {"out.nii.gz", "post_000.nii.gz", "post_205.nii.gz", "post_500.nii.gz", "post_850.nii.gz"}},
      {"posterior pattern without an extension", {"-posteriors", "%D/post%d"}, 0, "",
       {"out.nii.gz", "post0.nii.gz", "post205.nii.gz", "post500.nii.gz", "post850.nii.gz"}},
      {"pattern without a field", {"-posteriors", "post.nii.gz"}, 1,
       "error: option -posteriors post.nii.gz: the value must be a file name with one integer field for the label, "
       "such as %d or %03d (%% for a percent sign)",
       {}},
      {"pattern in a format the tool cannot write", {"-posteriors", "%D/post_%d.mgz"}, 1,
       "error: output %D/post_%d.mgz: the tool cannot write .mgz files; name the output .nii.gz, .nii, .gipl, .mha "
       "or .nrrd",
       {}},
      {"pattern naming the label file", {"-posteriors", "%D/%d.nii.gz"}, 1,
       "error: posterior file %D/205.nii.gz of label 205 is the label file: choose another name", {}, "4",
       "%D/205.nii.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::TempDir dir;
    kivtest::FusionCaseFiles fc;
    ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 4, {205, 500, 850}, &fc));
    const auto inFolder = [&](std::string word) {
      if (word.rfind("%D/", 0) == 0) word.replace(0, 2, dir.Path());
      return word;
    };
    std::vector<std::string> args = {fc.target, inFolder(c.prefix), c.nAtlas, fc.imageList, fc.labelList};
    for (const std::string& option : c.options) args.push_back(inFolder(option));
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    std::string firstErrorLine = c.firstErrorLine;
    for (const auto& [mark, name] : {std::pair<std::string, std::string>{"%I", fc.imageList}, {"%L", fc.labelList},
                                     {"%D", dir.Path()}})
      for (std::size_t at; (at = firstErrorLine.find(mark)) != std::string::npos;) firstErrorLine.replace(at, 2, name);
    EXPECT_EQ(firstErrorLine, FirstLine(r.err));
    if (c.exitCode == 0) {
      EXPECT_EQ(firstErrorLine.empty() ? 0 : 1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
    std::set<std::string> outputs;
    for (const char* stem : {"out", "post", "205"})
      for (const std::string& name : kivtest::FilesIn(dir.Path(), stem)) outputs.insert(name);
    EXPECT_EQ(c.outputs, outputs);
    // No list was read: the refusal comes before the first file, even a missing one.
    const bool refusedWord =
        c.firstErrorLine.rfind("error: unknown", 0) == 0 || c.firstErrorLine.rfind("error: unexpected", 0) == 0;
    if (refusedWord) {
      std::vector<std::string> missingFiles = args;
      missingFiles[0] = dir.File("none.nii.gz");
      missingFiles[3] = dir.File("none.txt");
      EXPECT_EQ(c.firstErrorLine, FirstLine(kivtest::RunTool(dir.Path(), missingFiles).err));
    }
  }
}

// The names a user chose are the files an independent reader finds: the label file and the
// posteriors of a pattern, each on the target's grid.
TEST(kivEntryPoint, ChosenOutputNamesAreReadBackByNibabel) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 4, {205, 500, 850}, &fc));
  const kivtest::ToolResult r = kivtest::RunTool(
      dir.Path(), {fc.target, dir.File("fused.nii"), "4", fc.imageList, fc.labelList, "-posteriors", dir.File("p/%+04d.nii.gz")});
  // The pattern's folder is missing: refused before the fusion, nothing written.
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("error: output folder " + dir.File("p") + " is not writable (No such file or directory)", FirstLine(r.err));
  EXPECT_EQ(std::set<std::string>{}, kivtest::FilesIn(dir.Path(), "fused"));
  ASSERT_EQ(0, std::system(("mkdir '" + dir.File("p") + "'").c_str()));
  const kivtest::ToolResult ok = kivtest::RunTool(
      dir.Path(), {fc.target, dir.File("fused.nii"), "4", fc.imageList, fc.labelList, "-posteriors", dir.File("p/%+04d.nii.gz")});
  ASSERT_EQ(0, ok.exitCode) << ok.err;
  const std::string script = dir.File("check.py");
  ASSERT_TRUE(kivtest::WriteTextFile(script, R"(
import sys, numpy as np, nibabel as nib
folder, target = sys.argv[1], nib.load(sys.argv[2])
labels = nib.load(folder + "/fused.nii")
assert labels.get_data_dtype() == np.int16 and labels.shape == target.shape, (labels.get_data_dtype(), labels.shape)
total = 0
for value in (0, 205, 500, 850):
    p = nib.load("%s/p/%+04d.nii.gz" % (folder, value))
    assert p.get_data_dtype() == np.float32 and p.shape == target.shape, value
    assert np.allclose(p.affine, target.affine), value
    total = total + np.asarray(p.dataobj)
assert np.allclose(total, 1, atol=1e-5), (total.min(), total.max())
)"));
  EXPECT_EQ(0, std::system(("/usr/bin/python3 '" + script + "' '" + dir.Path() + "' '" + fc.target + "'").c_str()));
}

// Every program of the project: help on stdout with exit 0, one version line, and a dash-word that
// is no option refused, never taken for a file or folder name.
TEST(kivEntryPoint, EveryProgramAnswersHelpVersionAndUnknownOptions) {
  struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> unknownCall;
    const char* unknownError;
  };
  const Program programs[] = {
      {"vozOdudoVudi", KIV_TOOL_PATH, {"t.nii.gz", "out", "4", "i.txt", "l.txt", "-hepl"},
       "error: unknown option -hepl (did you mean --help?)\n"},
      {"vozDice", KIV_DICE_PATH, {"-vot", "3", "l.txt"}, "error: unknown option -vot (did you mean -vote?)\n"},
      {"vozQC", KIV_QC_PATH, {"--size", "t.nii.gz", "l.nii.gz", "p.png"}, "error: unknown option --size (did you mean -size?)\n"},
      {"vozPhantom", KIV_PHANTOM_PATH, {"--hepl"}, "error: unknown option --hepl (did you mean --help?)\n"},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    kivtest::TempDir dir;
    for (const char* word : {"--help", "-h"}) {
      SCOPED_TRACE(word);
      const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {word}, nullptr, p.path);
      EXPECT_EQ(0, r.exitCode);
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0u, r.out.find(std::string("  Usage: ") + p.name + " ")) << r.out;
    }
    const kivtest::ToolResult version = kivtest::RunTool(dir.Path(), {"--version"}, nullptr, p.path);
    EXPECT_EQ(0, version.exitCode);
    EXPECT_EQ(VersionLine(p.name) + "\n", version.out);
    EXPECT_EQ(0u, version.out.find(std::string(p.name) + " " + ProjectVersion()));
    const kivtest::ToolResult unknown = kivtest::RunTool(dir.Path(), p.unknownCall, nullptr, p.path);
    EXPECT_EQ(1, unknown.exitCode);
    EXPECT_EQ(p.unknownError, unknown.err.substr(0, unknown.err.find('\n') + 1));
    // Nothing was made: no folder named after a help word, no picture, no output.
    EXPECT_EQ((std::set<std::string>{"tool.err", "tool.out"}), kivtest::FilesIn(dir.Path(), ""));
  }
}

// The progress of a run as a person sees it. On a terminal (a pseudo-terminal made by Python's pty
// module): one line per fusion, rewritten in place with the percentage over the voxels that need a
// decision and the elapsed time, ended once with the stage's time. Through a pipe: plain lines
// only. Both: no dots or voxel counts, times with one decimal, no stage message twice in a row.
TEST(kivEntryPoint, ProgressOnATerminalAndThroughAPipe) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 4, {205, 500, 850}, &fc));
  const std::vector<std::string> args = {fc.target, dir.File("out"), "4", fc.imageList, fc.labelList, "-preset", "ct"};
  std::string command = std::string("/usr/bin/python3 '") + KIV_PTY_SCRIPT + "' '" + dir.File("pty.txt") + "' '" +
                        KIV_TOOL_PATH + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  ASSERT_EQ(0, std::system((command + " </dev/null >/dev/null").c_str()));
  const std::string terminal = kivtest::ReadTextFile(dir.File("pty.txt"));
  const kivtest::ToolResult piped = kivtest::RunTool(dir.Path(), args);
  ASSERT_EQ(0, piped.exitCode) << piped.err;

  const std::regex drawn("\rsuccess: \t label fusion: +[0-9]+% of [0-9]+ voxels that need a decision, [0-9]+\\.[0-9] s elapsed");
  const std::regex ended("\rsuccess: \t label fusion: 100% of [0-9]+ voxels that need a decision in [0-9]+\\.[0-9] s *\r\n");
  const auto count = [](const std::string& text, const std::regex& pattern) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator());
  };
  // Two fusions (patch radii 2 and 3), each drawn at its start and ended once.
  EXPECT_EQ(2, count(terminal, drawn)) << terminal;
  EXPECT_EQ(2, count(terminal, ended)) << terminal;
  EXPECT_EQ(0, count(piped.out, std::regex("\r")));
  EXPECT_EQ(2, count(piped.out, std::regex("\nsuccess: \t label fusion: 100% of [0-9]+ voxels that need a decision "
                                           "in [0-9]+\\.[0-9] s\n")))
      << piped.out;
  EXPECT_EQ(1, count(piped.out, std::regex("\nsuccess: label fusion takes [0-9]+\\.[0-9] seconds\n"))) << piped.out;
  for (const std::string& out : {terminal, piped.out}) {
    EXPECT_EQ(std::string::npos, out.find("pixels completed"));
    EXPECT_EQ(std::string::npos, out.find(".........."));
    const std::vector<std::string> lines = Lines(std::regex_replace(out, std::regex("\r\n"), "\n"));
    for (size_t i = 1; i < lines.size(); ++i) {
      if (!lines[i].empty()) {
        EXPECT_NE(lines[i - 1], lines[i]) << "repeated line " << i;
      }
    }
  }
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
