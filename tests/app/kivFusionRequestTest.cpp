#include "app/kivFusionRequest.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace {

const std::vector<std::string> kOptions = {"-method5", "1", "1", "-seed", "1", "-saveprob"};

// A request for the case's files, as the command line would give it.
kivFusionRequest FileRequest(const kivtest::FusionCaseFiles& f) {
  kivFusionRequest r;
  r.strTarget = f.target;
  for (std::size_t a = 0; a < f.atlasImages.size(); ++a) {
    r.atlasImages.push_back({f.atlasImages[a], static_cast<int>(a) + 1});
    r.atlasLabels.push_back({f.atlasLabels[a], static_cast<int>(a) + 1});
  }
  r.options = kOptions;
  r.bPosteriors = true;
  return r;
}

// The same request with every image read into memory first.
kivFusionRequest MemoryRequest(const kivtest::FusionCaseFiles& f) {
  kivFusionRequest r = FileRequest(f);
  const std::size_t n = f.atlasImages.size();
  r.target.reset(new kivImageDataT<short>);
  r.atlasImageVolumes.reset(new kivImageDataT<short>[n]);
  r.atlasLabelVolumes.reset(new kivImageDataT<short>[n]);
  EXPECT_TRUE(OpenImageFile(r.target.get(), f.target));
  for (std::size_t a = 0; a < n; ++a) {
    EXPECT_TRUE(OpenImageFile(&r.atlasImageVolumes[a], f.atlasImages[a]));
    EXPECT_TRUE(OpenImageFile(&r.atlasLabelVolumes[a], f.atlasLabels[a], kivVoxelRole::Label));
    r.atlasImages[a].name = r.atlasLabels[a].name = "";
  }
  r.strTarget = "in memory";
  return r;
}

std::string WithoutTimes(const std::string& text) {
  // "takes 0.3 seconds" and the progress line's times; the memory check's debug line names the
  // memory available at that moment, which other processes move.
  const std::string timed = std::regex_replace(text, std::regex("[0-9]+\\.[0-9] s"), "T s");
  return std::regex_replace(timed, std::regex("[0-9.e+-]+ GB available"), "M GB available");
}

void ExpectSameResults(const kivFusionResult& a, const kivFusionResult& b) {
  ASSERT_TRUE(a.labels && b.labels);
  EXPECT_EQ(kivtest::VoxelValues(*a.labels), kivtest::VoxelValues(*b.labels));
  ASSERT_EQ(a.posteriorLabels, b.posteriorLabels);
  for (std::size_t k = 0; k < a.posteriors.size(); ++k) {
    const int n = a.posteriors[k]->GetNumberOfPixels();
    ASSERT_EQ(n, b.posteriors[k]->GetNumberOfPixels());
    const float* pa = a.posteriors[k]->GetImageData();
    const float* pb = b.posteriors[k]->GetImageData();
    for (int i = 0; i < n; ++i) ASSERT_EQ(pa[i], pb[i]) << "label " << a.posteriorLabels[k] << " voxel " << i;
  }
}

// The call writes the executable's files byte for byte and keeps its messages; from files or from
// memory it returns the same labels and posteriors.
TEST(kivFusionRequest, CallGivesTheExecutablesFilesAndTheSameResultsFromMemory) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles f;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &f));
  std::vector<std::string> args = {f.target, dir.File("tool"), "3", f.imageList, f.labelList};
  args.insert(args.end(), kOptions.begin(), kOptions.end());
  const kivtest::ToolResult tool = kivtest::RunTool(dir.Path(), args);
  ASSERT_EQ(0, tool.exitCode) << tool.err;

  kivFusionRequest request = FileRequest(f);
  request.strPrefix = dir.File("call");
  request.strImageList = f.imageList;
  request.strLabelList = f.labelList;
  kivFusionResult fromFiles;
  ASSERT_TRUE(RunFusion(std::move(request), &fromFiles)) << fromFiles.strErr;
  EXPECT_EQ("", fromFiles.strErr);
  // The tool's stdout has the banner and the command line before the run's own lines.
  const std::string toolRun = WithoutTimes(tool.out);
  const std::string callRun = WithoutTimes(fromFiles.strOut);
  ASSERT_GE(toolRun.size(), callRun.size());
  EXPECT_EQ(std::regex_replace(toolRun.substr(toolRun.size() - callRun.size()), std::regex("/tool"), "/call"), callRun);
  for (const std::string suffix : {"", "_0", "_205", "_500", "_850"})
    EXPECT_EQ(kivtest::ReadTextFile(dir.File("tool" + suffix + ".nii.gz")), kivtest::ReadTextFile(dir.File("call" + suffix + ".nii.gz")))
        << suffix;
  ASSERT_EQ(4u, fromFiles.posteriors.size());

  kivFusionResult fromMemory;
  ASSERT_TRUE(RunFusion(MemoryRequest(f), &fromMemory)) << fromMemory.strErr;
  ExpectSameResults(fromFiles, fromMemory);
}

// Two calls at once, each with its own verbosity, worker count and messages, give what each gives alone.
TEST(kivFusionRequest, ConcurrentCallsKeepTheirOwnSettingsAndMessages) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles f;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &f));
  const auto make = [&f](int verbosity, int threads) {
    kivFusionRequest r = FileRequest(f);
    r.iVerbosity = verbosity;
    r.iThreads = threads;
    return r;
  };
  kivFusionResult quietAlone, loudAlone;
  ASSERT_TRUE(RunFusion(make(0, 1), &quietAlone));
  ASSERT_TRUE(RunFusion(make(2, 3), &loudAlone));
  EXPECT_EQ("", quietAlone.strOut);
  EXPECT_NE(std::string::npos, loudAlone.strOut.find("success: label fusion complete !\n")) << loudAlone.strOut;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    kivFusionResult quiet, loud;
    std::thread other([&] { RunFusion(make(0, 1), &quiet); });
    RunFusion(make(2, 3), &loud);
    other.join();
    ExpectSameResults(quietAlone, quiet);
    ExpectSameResults(loudAlone, loud);
    EXPECT_EQ("", quiet.strOut);
    EXPECT_EQ(WithoutTimes(loudAlone.strOut), WithoutTimes(loud.strOut));
  }
}

TEST(kivFusionRequest, FailuresReturnTheirFirstErrorLine) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles f;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 2, {205, 500, 850}, &f));
  struct Case {
    const char* name;
    std::function<void(kivFusionRequest*)> change;
    std::string error;
  };
  const Case kCases[] = {
      {"missing target", [&](kivFusionRequest* r) { r->strTarget = dir.File("none.nii.gz"); },
       "target image open failed: Open image " + dir.File("none.nii.gz") + " failed: the file does not exist"},
      {"picture without files", [](kivFusionRequest* r) { r->options = {"-qc", "p.png"}; },
       "option -qc needs an output prefix: no files are written"},
      {"one atlas", [](kivFusionRequest* r) { r->atlasImages.resize(1), r->atlasLabels.resize(1); },
       "num of atlases (1) should be more than 1"},
      {"bad option value", [](kivFusionRequest* r) { r->options = {"-threads", "x"}; },
       "option -threads x: the value must be a whole number from 1 to 4096"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivFusionRequest r = FileRequest(f);
    c.change(&r);
    kivFusionResult result;
    EXPECT_FALSE(RunFusion(std::move(r), &result));
    EXPECT_EQ(c.error, result.strError) << result.strErr;
    EXPECT_EQ(0u, result.strErr.rfind("error: " + c.error + "\n", 0)) << result.strErr;
    EXPECT_FALSE(result.labels);
  }
}

}  // namespace
