// The fusion tool on inputs as users have them: the phantom case rewritten by nibabel in other
// voxel types, with scaling, other header forms and atlases on other world grids. Every case runs
// the executable and checks with nibabel what it wrote, against the same case as clean int16 files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivToolRunner.h"
#include "support/kivTestSupport.h"

namespace {

struct Checked {
  std::map<std::string, std::string> fields;  // first word of each line of the check: the rest
  double dice = 0;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool RunScript(const std::string& args, const std::string& outFile) {
  const std::string cmd = "/usr/bin/python3 " + Quoted(KIV_VARIANTS_SCRIPT) + " " + args + " > " + Quoted(outFile) + " 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Checked Check(const std::string& caseDir, const std::string& prefix, const std::string& reference) {
  Checked c;
  const std::string out = caseDir + "/check.txt";
  if (!RunScript("check " + Quoted(caseDir) + " " + Quoted(prefix) + " " + Quoted(reference), out)) return c;
  std::istringstream lines(kivtest::ReadTextFile(out));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    c.fields[line.substr(0, space)] = line.substr(space + 1);
  }
  if (c.fields.count("dice")) c.dice = std::atof(c.fields["dice"].c_str());
  return c;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One fusion run of a case made by the script: exit code, stderr, and the case's folder.
struct CaseRun {
  kivtest::ToolResult tool;
  std::string dir;
  std::string prefix;
};

CaseRun MakeAndRun(const kivtest::TempDir& tmp, const std::string& phantom, const std::string& name) {
  CaseRun r;
  r.dir = tmp.File(name);
  r.prefix = r.dir + "/fused";
  if (!RunScript("make " + name + " " + Quoted(phantom) + " " + Quoted(r.dir), tmp.File(name + ".make.txt"))) {
    r.tool.err = "the script could not make the case: " + kivtest::ReadTextFile(tmp.File(name + ".make.txt"));
    return r;
  }
  r.tool = kivtest::RunTool(r.dir, {r.dir + "/target.nii.gz", r.prefix, "4", r.dir + "/images.txt", r.dir + "/labels.txt",
                                    "-saveprob"});
  return r;
}

enum class Expect { SameLabels, NearDice, DiceAbove, Refused };

struct Case {
  const char* name;
  Expect expect;
  const char* reference;  // clean case whose fused labels are compared
  double dice;            // NearDice: largest drop below the reference; DiceAbove: floor
  const char* stderrPart;  // must appear on stderr ("" for none required)
};

const Case kCases[] = {
    {"float32_uint8", Expect::SameLabels, "small_clean", 0, ""},
    {"float64_int8", Expect::SameLabels, "small_clean", 0, ""},
    {"int32_uint32", Expect::SameLabels, "clean", 0, ""},
    {"int64_uint64", Expect::SameLabels, "clean", 0, ""},
    {"float32_float32", Expect::SameLabels, "clean", 0, ""},
    {"uint16_uint16", Expect::SameLabels, "clean", 0, ""},
    {"slope_half", Expect::SameLabels, "clean", 0, ""},
    // Fractional values spanning under 4095 are scaled by 4; the labels move by a few voxels.
    {"float32_fraction", Expect::NearDice, "clean", 0.005, "stored in 16 bits as round((value - 0) * 4)"},
    {"uint16_beyond", Expect::NearDice, "clean", 0.005, "holds unsigned 16-bit integers from"},
    {"nan_target", Expect::Refused, "clean", 0, "is not a finite number (nan)"},
    {"fraction_label", Expect::Refused, "clean", 0, "label value 500.5 at voxel"},
    {"uint16_label_beyond", Expect::Refused, "clean", 0, "label value 40000 at voxel"},
    {"sform_only", Expect::SameLabels, "clean", 0, ""},
    {"qform_sform_differ", Expect::SameLabels, "clean", 0, ""},
    {"sheared", Expect::NearDice, "clean", 0.005, ""},
    {"negative_pixdim", Expect::SameLabels, "clean", 0, ""},
    {"four_d", Expect::SameLabels, "clean", 0, ""},
    {"two_d", Expect::DiceAbove, "clean", 0.9, ""},
    {"atlas_flipped", Expect::SameLabels, "clean", 0, "warning: atlas 1 resampled onto the target's grid"},
    {"atlas_swapped", Expect::SameLabels, "clean", 0, "warning: atlas 4 resampled onto the target's grid"},
    {"atlas_rolled", Expect::SameLabels, "clean", 0, "warning: atlas 2 resampled onto the target's grid"},
    {"atlas_coarser", Expect::DiceAbove, "clean", 0.83, "warning: atlas 3 resampled onto the target's grid"},
    {"label_flipped_only", Expect::SameLabels, "clean", 0, "(label image on another grid)"},
    {"empty_first_atlas", Expect::DiceAbove, "clean", 0.9, "warning: label scale 100 lowered to 10"},
};

// ctest lists the case by name, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class kivInputFiles : public testing::TestWithParam<Case> {};

TEST_P(kivInputFiles, FusedAsTheCleanCaseWithTheTargetsHeader) {
  const Case& c = GetParam();
  kivtest::TempDir tmp;
  const std::string phantom = tmp.File("phantom");
  ASSERT_EQ(kivtest::RunTool(tmp.Path(), {phantom, "-atlases", "4"}, nullptr, KIV_PHANTOM_PATH).exitCode, 0);
  const CaseRun reference = MakeAndRun(tmp, phantom, c.reference);
  ASSERT_EQ(reference.tool.exitCode, 0) << reference.tool.err;
  const Checked clean = Check(reference.dir, reference.prefix, reference.prefix + ".nii.gz");
  ASSERT_GT(clean.dice, 0.9);

  const CaseRun run = MakeAndRun(tmp, phantom, c.name);
  EXPECT_NE(run.tool.err.find(c.stderrPart), std::string::npos) << run.tool.err;
  if (c.expect == Expect::Refused) {
    EXPECT_EQ(run.tool.exitCode, 1);
    EXPECT_EQ(run.tool.err.rfind("error: ", 0), 0u) << run.tool.err;
    EXPECT_FALSE(Exists(run.prefix + ".nii.gz"));
    return;
  }
  ASSERT_EQ(run.tool.exitCode, 0) << run.tool.err;
  const Checked got = Check(run.dir, run.prefix, reference.prefix + ".nii.gz");
  EXPECT_EQ(got.fields.at("header"), "same");
  EXPECT_EQ(got.fields.at("affine"), "same");
  // Every posterior is written, with the target's header too.
  EXPECT_NE(got.fields.at("posteriors").find(" same"), std::string::npos) << got.fields.at("posteriors");
  EXPECT_NE(got.fields.at("posteriors").rfind("0 ", 0), 0u) << got.fields.at("posteriors");
  // Outputs carry input label values only: the reference's values, or some of them.
  std::istringstream allowed(clean.fields.at("labels"));
  std::set<int> values;
  for (int v; allowed >> v;) values.insert(v);
  std::istringstream present(got.fields.at("labels"));
  for (int v; present >> v;) EXPECT_EQ(values.count(v), 1u) << "label " << v;
  switch (c.expect) {
    case Expect::SameLabels:
      EXPECT_EQ(got.fields.at("differ"), "0");
      break;
    case Expect::NearDice:
      EXPECT_NEAR(got.dice, clean.dice, c.dice);
      break;
    default:
      EXPECT_GT(got.dice, c.dice);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, kivInputFiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Brain MRI usually arrives as float z-scores, which the conversion rule stores as round(z x 2^k)
// with k chosen per image from its span. Joint label fusion normalises every patch, so the z-scored
// case fuses exactly as its int16 twin holding round(z x 1024): same labels, for method 5 and the
// MRI preset.
TEST(kivInputFiles, ZScoredFloatCaseFusesAsItsInt16Twin) {
  kivtest::TempDir tmp;
  const std::string phantom = tmp.File("phantom");
  ASSERT_EQ(kivtest::RunTool(tmp.Path(), {phantom, "-atlases", "4"}, nullptr, KIV_PHANTOM_PATH).exitCode, 0);
  const char* const kTwins[2] = {"zscore_float32", "zscore_int16"};
  for (const char* name : kTwins)
    ASSERT_TRUE(RunScript("make " + std::string(name) + " " + Quoted(phantom) + " " + Quoted(tmp.File(name)),
                          tmp.File(std::string(name) + ".make.txt")))
        << kivtest::ReadTextFile(tmp.File(std::string(name) + ".make.txt"));
  const std::vector<std::string> methods[] = {{"-method5", "2", "2"}, {"-preset", "mri"}};
  for (const std::vector<std::string>& method : methods) {
    SCOPED_TRACE(method[1]);
    std::string fused[2];
    for (int i = 0; i < 2; ++i) {
      const std::string dir = tmp.File(kTwins[i]);
      fused[i] = dir + "/fused_" + method[1];
      std::vector<std::string> args = {dir + "/target.nii.gz", fused[i], "4", dir + "/images.txt",
                                       dir + "/labels.txt", "-seed", "1"};
      args.insert(args.end(), method.begin(), method.end());
      const kivtest::ToolResult r = kivtest::RunTool(dir, args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      // The float images are rescaled with one warning each; the int16 twin is kept as it is.
      EXPECT_EQ(r.err.find("stored in 16 bits as round((value - 0) * ") != std::string::npos, i == 0) << r.err;
    }
    const Checked got = Check(tmp.File(kTwins[0]), fused[0], fused[1] + ".nii.gz");
    EXPECT_EQ(got.fields.at("differ"), "0");
    EXPECT_GT(got.dice, 0.9);
  }
}

// The shared registered case beside the repository (skipped when absent): float32 atlas intensities
// and uint8 labels, as registration tools write them, fuse exactly as the int16 originals for
// methods 1 and 5, and the output keeps the target's header geometry.
TEST(kivInputFiles, SharedCaseFromFloatAndUint8AtlasesFusesAsInt16) {
  std::string caseDir;
  for (const char* up : {"/../shared/data/openkbp-registered/pt4", "/../../shared/data/openkbp-registered/pt4"})
    if (Exists(std::string(KIV_SOURCE_DIR) + up + "/target_ct.nii.gz")) caseDir = std::string(KIV_SOURCE_DIR) + up;
  if (caseDir.empty()) GTEST_SKIP() << "no shared data folder";
  kivtest::TempDir tmp;
  ASSERT_TRUE(RunScript("convert " + Quoted(caseDir) + " " + Quoted(tmp.Path()), tmp.File("convert.txt")))
      << kivtest::ReadTextFile(tmp.File("convert.txt"));
  const std::string target = caseDir + "/target_ct.nii.gz";
  const std::vector<std::string> methods[] = {{}, {"-method5", "1", "1"}};
  for (const std::vector<std::string>& method : methods) {
    SCOPED_TRACE(method.empty() ? "method 1" : "method 5");
    const std::string original = tmp.File("original"), converted = tmp.File("converted");
    std::vector<std::string> args = {target, original, "10", tmp.File("original_ct.txt"),
                                     tmp.File("original_labels.txt"), "-notsaveprob"};
    args.insert(args.end(), method.begin(), method.end());
    const kivtest::ToolResult clean = kivtest::RunTool(tmp.Path(), args);
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    args[1] = converted;
    args[3] = tmp.File("atlas_ct.txt");
    args[4] = tmp.File("atlas_labels.txt");
    const kivtest::ToolResult r = kivtest::RunTool(tmp.Path(), args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(RunScript("compare " + Quoted(original + ".nii.gz") + " " + Quoted(converted + ".nii.gz") + " " +
                              Quoted(target),
                          tmp.File("compare.txt")));
    EXPECT_EQ(kivtest::ReadTextFile(tmp.File("compare.txt")), "labels same\nheader same\n");
  }
}

}  // namespace
