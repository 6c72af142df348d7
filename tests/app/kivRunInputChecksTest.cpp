#include "app/kivRunInputChecks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace {

namespace fs = std::filesystem;

// Every file of the folder with its bytes, but the captured streams of the tool runner.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // Keys are paths relative to the folder, so two snapshots of it can be compared with ==.
  // Directories are not recorded, only the regular files in them.
  std::map<std::string, std::string> files;
  // The iterator does not follow links to directories by default. One case below links a folder to
  // itself, which would otherwise be walked again and again.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    // The name must begin with "tool.", so this skips such files at the top of the folder only.
    // They hold the output of the run itself and would differ between the two snapshots.
    if (entry.is_regular_file() && name.rfind("tool.", 0) != 0) files[name] = kivtest::ReadTextFile(entry.path().string());
  }
  return files;
}

// Runs a Python snippet with nibabel and numpy (Debian's interpreter); dir and the case's atlas
// file names are passed as sys.argv[1:].
bool RunNibabel(const std::string& script, const std::string& dir) {
  // The script gets a single argument, dir. Its output is discarded, so a Python error shows only
  // as a false result.
  const std::string path = dir + "/make.py";
  if (!kivtest::WriteTextFile(path, script)) return false;
  const std::string cmd = "/usr/bin/python3 '" + path + "' '" + dir + "' >/dev/null 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  // Removed whether or not the script succeeded, so that it does not stay among the case's files.
  std::remove(path.c_str());
  return ok;
}

// Writes copies of both atlases of the case, changed by `change` (Python: d, a = data, affine),
// under the prefix, and lists of them.
bool WriteChangedAtlases(const std::string& dir, const std::string& prefix, const std::string& change) {
  // The text of change lands inside the inner Python loop, so each of its lines needs eight spaces
  // of indent and a final newline. It is applied to images and labels alike, which keeps each pair
  // on one grid. The prefix becomes part of a Python format string and must hold no quote or
  // percent sign. With the prefix "flat" the first copy is flat0_image.nii.gz, and the lists are
  // images2.txt and labels2.txt.
  return RunNibabel("import sys, nibabel as nib, numpy as np\n"
                    "d0 = sys.argv[1]\n"
                    "for kind, list_name in (('image', 'images2.txt'), ('label', 'labels2.txt')):\n"
                    "    names = []\n"
                    "    for k in range(2):\n"
                    "        src = '%s/atlas%d_%s.nii.gz' % (d0, k, kind)\n"
                    "        i = nib.load(src)\n"
                    "        d, a = np.asarray(i.dataobj), i.affine.copy()\n" +
                        change +
                        "        out = '%s/" + prefix + "%d_%s.nii.gz' % (d0, k, kind)\n"
                        "        nib.save(nib.Nifti1Image(d, a), out)\n"
                        "        names.append(out)\n"
                        "    open('%s/%s' % (d0, list_name), 'w').write('\\n'.join(names) + '\\n')\n",
                    dir);
}

// One refused run. The three functions are called in the order setup, args, firstError, all with
// the same case and folder.
struct RunCase {
  const char* name;
  // Returns false when the inputs could not be prepared; the test then stops instead of judging a
  // run on the wrong input.
  std::function<bool(const kivtest::FusionCaseFiles&, const std::string& dir)> setup;  // extra inputs
  // The full argument list of the tool, without the path of the tool itself.
  std::function<std::vector<std::string>(const kivtest::FusionCaseFiles&, const std::string& dir)> args;
  // The whole expected line from "error: " on, without its newline, which is the form
  // FirstErrorLine returns.
  std::function<std::string(const kivtest::FusionCaseFiles&, const std::string& dir)> firstError;
  const char* shellPrefix;  // run through bash with this before the tool, or nullptr
};

// What the tool printed first as "error:".
std::string FirstErrorLine(const std::string& err) {
  // Matches only at the start of a line, so the word inside another message is not taken. For
  // "warning: x\nerror: y\n" the newline is found at 10, the line begins at 11, and the result is
  // "error: y".
  const std::size_t at = err.rfind("error: ", 0) == 0 ? 0 : err.find("\nerror: ");
  if (at == std::string::npos) return "";
  const std::size_t begin = at == 0 ? 0 : at + 1;
  // If the last line has no newline, find returns npos; the count is then huge and substr stops at
  // the end of the text.
  return err.substr(begin, err.find('\n', begin) - begin);
}

// With a prefix, bash runs the tool in a subshell where the prefix has set its limits; exec
// replaces that subshell, so the limits carry over to the tool. The order 2>&1 >/dev/null matters:
// standard error goes into the pipe first, and only then is standard output dropped. cat runs
// outside the parentheses and is not limited. pipefail makes the exit code that of the tool, since
// cat would otherwise report success.
kivtest::ToolResult RunCaseTool(const RunCase& c, const std::string& dir, const std::vector<std::string>& args) {
  if (c.shellPrefix == nullptr) return kivtest::RunTool(dir, args);
  // Standard error through a pipe: a file-size limit binds every file the tool writes, its log too.
  std::vector<std::string> shell = {"-c", std::string("set -o pipefail; (") + c.shellPrefix +
                                               " exec \"$0\" \"$@\") 2>&1 >/dev/null | cat >&2",
                                    KIV_TOOL_PATH};
  // After the script text, bash -c takes the next word as $0 and the rest as "$@". The tool path
  // therefore has to come before these arguments.
  shell.insert(shell.end(), args.begin(), args.end());
  return kivtest::RunTool(dir, shell, nullptr, "/bin/bash");
}

// Runs the tool from the folder of the target (its first argument), for relative names.
constexpr const char* kInTargetFolder = "cd \"$(dirname \"$1\")\" &&";

// Each unsafe input of a fusion run through the executable: exit 1, the first error line names the
// cause, no input changed, and nothing left under an output name or as a temporary file.
TEST(kivRunInputChecks, UnsafeRunsStopBeforeHarmAndLeaveNoOutput) {
  using Files = kivtest::FusionCaseFiles;
  const auto plain = [](const Files&, const std::string&) { return true; };
  const auto standard = [](const Files& f, const std::string& dir) {
    return std::vector<std::string>{f.target, dir + "/out", "2", f.imageList, f.labelList};
  };
  const auto with = [](std::vector<std::string> extra) {
    return [extra](const Files& f, const std::string& dir) {
      std::vector<std::string> a{f.target, dir + "/out", "2", f.imageList, f.labelList};
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
  };
  const auto line = [](std::string text) { return [text](const Files&, const std::string&) { return text; }; };
  const RunCase kCases[] = {
      {"output prefix is the target", plain,
       [](const Files& f, const std::string&) { return std::vector<std::string>{f.target, f.target, "2", f.imageList, f.labelList}; },
       [](const Files& f, const std::string&) { return "error: output " + f.target + " is the input " + f.target + ": choose another output prefix"; },
       nullptr},
      {"output prefix completes to an atlas label", plain,
       [](const Files& f, const std::string&) {
         const std::string stem = f.atlasLabels[1].substr(0, f.atlasLabels[1].size() - 7);
         return std::vector<std::string>{f.target, stem, "2", f.imageList, f.labelList};
       },
       [](const Files& f, const std::string&) { return "error: output " + f.atlasLabels[1] + " is the input " + f.atlasLabels[1] + ": choose another output prefix"; },
       nullptr},
      {"output is a hard link to the target",
       [](const Files& f, const std::string& dir) { return link(f.target.c_str(), (dir + "/out.nii.gz").c_str()) == 0; },
       standard,
       [](const Files& f, const std::string& dir) { return "error: output " + dir + "/out.nii.gz is the input " + f.target + ": choose another output prefix"; },
       nullptr},
      {"a posterior would overwrite the target",
       [](const Files& f, const std::string& dir) { return link(f.target.c_str(), (dir + "/out_500.nii.gz").c_str()) == 0; },
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{dir + "/out_500.nii.gz", dir + "/out", "2", f.imageList, f.labelList, "-saveprob"};
       },
       [](const Files&, const std::string& dir) { return "error: output " + dir + "/out_500.nii.gz is the input " + dir + "/out_500.nii.gz: choose another output prefix"; },
       nullptr},
      {"picture named as the label output, spelled otherwise", plain,
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{f.target, dir + "/out", "2", f.imageList, f.labelList, "-qc", dir + "/./out.nii.gz"};
       },
       [](const Files&, const std::string& dir) {
         return "error: picture " + dir + "/./out.nii.gz is the output " + dir + "/out.nii.gz: choose another picture name";
       },
       nullptr},
      {"picture named as a posterior through a folder link",
       [](const Files&, const std::string& dir) { return symlink(".", (dir + "/alias").c_str()) == 0; },
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{f.target, dir + "/out", "2", f.imageList, f.labelList, "-saveprob", "-qc", dir + "/alias/out_850.nii.gz"};
       },
       [](const Files&, const std::string& dir) {
         return "error: picture " + dir + "/alias/out_850.nii.gz is the output " + dir + "/out_850.nii.gz: choose another picture name";
       },
       nullptr},
      {"target typed .nii, read as its .nii.gz, which the prefix would replace", plain,
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{dir + "/target.nii", dir + "/target", "2", f.imageList, f.labelList}; },
       [](const Files& f, const std::string&) { return "error: output " + f.target + " is the input " + f.target + ": choose another output prefix"; },
       nullptr},
      {"atlas listed as .nii, the prefix completes to its .nii.gz",
       [](const Files& f, const std::string& dir) {
         return kivtest::WriteTextFile(dir + "/images_nii.txt", dir + "/atlas0_image.nii\n" + f.atlasImages[1] + "\n");
       },
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{f.target, dir + "/atlas0_image", "2", dir + "/images_nii.txt", f.labelList};
       },
       [](const Files& f, const std::string&) { return "error: output " + f.atlasImages[0] + " is the input " + f.atlasImages[0] + ": choose another output prefix"; },
       nullptr},
      {"label list line .nii, read as the .nii.gz a posterior would replace",
       [](const Files& f, const std::string& dir) {
         fs::copy_file(f.atlasLabels[1], dir + "/out_500.nii.gz");
         return kivtest::WriteTextFile(dir + "/labels_nii.txt", f.atlasLabels[0] + "\n" + dir + "/out_500.nii\n");
       },
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{f.target, dir + "/out", "2", f.imageList, dir + "/labels_nii.txt", "-saveprob"};
       },
       [](const Files&, const std::string& dir) { return "error: output " + dir + "/out_500.nii.gz is the input " + dir + "/out_500.nii.gz: choose another output prefix"; },
       nullptr},
      {"picture named as the target's .nii.gz, the target typed .nii", plain,
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{dir + "/target.nii", dir + "/out", "2", f.imageList, f.labelList, "-qc", f.target};
       },
       [](const Files& f, const std::string&) { return "error: output " + f.target + " is the input " + f.target + ": choose another output prefix"; },
       nullptr},
      {"relative picture ./out.nii.gz, prefix out", plain,
       [](const Files& f, const std::string&) { return std::vector<std::string>{f.target, "out", "2", f.imageList, f.labelList, "-qc", "./out.nii.gz"}; },
       line("error: picture ./out.nii.gz is the output out.nii.gz: choose another picture name"), kInTargetFolder},
      {"absolute picture for relative prefix out", plain,
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{f.target, "out", "2", f.imageList, f.labelList, "-qc", dir + "/out.nii.gz"}; },
       [](const Files&, const std::string& dir) { return "error: picture " + dir + "/out.nii.gz is the output out.nii.gz: choose another picture name"; },
       kInTargetFolder},
      {"relative picture ./out_500.nii.gz, posteriors of prefix out", plain,
       [](const Files& f, const std::string&) {
         return std::vector<std::string>{f.target, "out", "2", f.imageList, f.labelList, "-saveprob", "-qc", "./out_500.nii.gz"};
       },
       line("error: picture ./out_500.nii.gz is the output out_500.nii.gz: choose another picture name"), kInTargetFolder},
      {"prefix too long for the temporary file", plain,
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{f.target, dir + "/" + std::string(240, 'p'), "2", f.imageList, f.labelList}; },
       [](const Files&, const std::string& dir) {
         return "error: output " + dir + "/" + std::string(240, 'p') +
                ".nii.gz: the file name is too long (247 characters; the temporary file written first adds up to 26 and the folder allows 255)";
       },
       nullptr},
      {"posterior names too long for the temporary file", plain,
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{f.target, dir + "/" + std::string(222, 'p'), "2", f.imageList, f.labelList, "-saveprob"};
       },
       [](const Files&, const std::string& dir) {
         return "error: output " + dir + "/" + std::string(222, 'p') +
                "_0.nii.gz: the file name is too long (231 characters; the temporary file written first adds up to 26 and the folder allows 255)";
       },
       nullptr},
      {"picture name too long for the temporary file", plain,
       with({"-qc", std::string(240, 'q') + ".png"}),
       line("error: output " + std::string(240, 'q') + ".png: the file name is too long (244 characters; the temporary file written first adds up to 26 and the folder allows 255)"),
       kInTargetFolder},
      {"nAtlas far beyond the lists", plain,
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{f.target, dir + "/out", "1000000", f.imageList, f.labelList}; },
       [](const Files& f, const std::string&) { return "error: \t read line 3 Failed! (" + f.imageList + " has 2 usable lines for 1000000 atlases)"; },
       nullptr},
      {"target with a wrong gzip checksum",
       [](const Files& f, const std::string&) {
         std::string bytes = kivtest::ReadTextFile(f.target);
         bytes[bytes.size() - 8] = static_cast<char>(bytes[bytes.size() - 8] ^ 0x5a);  // first CRC-32 byte of the trailer
         return kivtest::WriteTextFile(f.target, bytes);
       },
       standard,
       [](const Files& f, const std::string&) {
         // The tiny file is inflated whole with its header: the checksum fails there.
         return "error: target image open failed: Open nifti image " + f.target + " failed: the gzip stream is corrupt (checksum or data error)";
       },
       nullptr},
      {"target with its gzip trailer cut off",
       [](const Files& f, const std::string&) {
         const std::string bytes = kivtest::ReadTextFile(f.target);
         return kivtest::WriteTextFile(f.target, bytes.substr(0, bytes.size() - 6));
       },
       standard,
       [](const Files& f, const std::string&) {
         return "error: target image open failed: Open nifti image " + f.target + " failed: voxel data missing or corrupt (the gzip stream is truncated)";
       },
       nullptr},
      {"2-D atlases for a 3-D target",
       [](const Files&, const std::string& dir) { return WriteChangedAtlases(dir, "flat", "        d = d[:, :, 5]\n"); },
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{f.target, dir + "/out", "2", dir + "/images2.txt", dir + "/labels2.txt"}; },
       [](const Files&, const std::string& dir) { return "error: atlas " + dir + "/flat0_image.nii.gz (list line 1) has 2 dimensions, fewer than the target's 3"; },
       nullptr},
      {"atlases a metre away from the target",
       [](const Files&, const std::string& dir) { return WriteChangedAtlases(dir, "far", "        a[0, 3] += 1000\n"); },
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{f.target, dir + "/out", "2", dir + "/images2.txt", dir + "/labels2.txt"}; },
       [](const Files&, const std::string& dir) { return "error: atlas " + dir + "/far0_image.nii.gz (list line 1) does not overlap the target's world extent at all"; },
       nullptr},
      {"ranking similarity outside its set", plain, with({"-rasglb", "7"}),
       line("error: option -rasglb 7: the value must be one of 1, 2, 4"), nullptr},
      {"band width beyond any float", plain, with({"-diglb", "1e30"}),
       line("error: option -diglb 1e30: the value must be a number from 0 to 100000 (mm)"), nullptr},
      {"band wider than the target", plain, with({"-diglb", "1000"}),
       line("error: option -diglb 1000: the band is wider than the target (21 mm), so at most 21 mm"), nullptr},
      {"patch larger than the target", plain, with({"-method5", "400", "1"}),
       line("error: patch radius 400 and search radius 1 voxels: a window must fit inside the target (14 x 12 x 10 voxels), so at most 6"),
       nullptr},
      {"output folder missing", plain,
       [](const Files& f, const std::string& dir) { return std::vector<std::string>{f.target, dir + "/nosuch/out", "2", f.imageList, f.labelList}; },
       [](const Files&, const std::string& dir) { return "error: output folder " + dir + "/nosuch is not writable (No such file or directory)"; },
       nullptr},
      {"disk full while the outputs are written",
       [](const Files& f, const std::string& dir) {
         return kivtest::WriteTextFile(dir + "/out.nii.gz", "an older output") && !f.target.empty();
       },
       with({"-saveprob"}),
       [](const Files&, const std::string& dir) { return "error: Save image " + dir + "/out_0.nii.gz failed: the file could not be written completely"; },
       "trap '' XFSZ; ulimit -f 0;"},
      {"empty target file",
       [](const Files& f, const std::string&) { return kivtest::WriteTextFile(f.target.substr(0, f.target.size() - 3), ""); },
       [](const Files& f, const std::string& dir) {
         return std::vector<std::string>{f.target.substr(0, f.target.size() - 3), dir + "/out", "2", f.imageList, f.labelList};
       },
       [](const Files& f, const std::string&) {
         return "error: target image open failed: Open nifti image " + f.target.substr(0, f.target.size() - 3) +
                " failed: no NIfTI-1 header could be read (0 bytes on disk; the header takes 348)";
       },
       nullptr},
  };
  for (const RunCase& c : kCases) {
    SCOPED_TRACE(c.name);
    kivtest::TempDir temp;
    const std::string dir = temp.Path();
    kivtest::FusionCaseFiles f;
    ASSERT_TRUE(kivtest::WriteFusionCase(dir, 2, {205, 500, 850}, &f));
    ASSERT_TRUE(c.setup(f, dir));
    const std::map<std::string, std::string> before = Snapshot(dir);
    const kivtest::ToolResult r = RunCaseTool(c, dir, c.args(f, dir));
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(c.firstError(f, dir), FirstErrorLine(r.err)) << r.err;
    // Every input byte for byte as before, and no new file: no output, no temporary.
    EXPECT_EQ(before, Snapshot(dir));
    EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir));
  }
}

// A running number only counts before a name: patient ids as file names run, relative to the
// folder the tool runs in.
TEST(kivRunInputChecks, PatientIdsInListsAreFileNames) {
  // A reader that strips leading digits from a line would turn 1_ct.nii.gz into _ct.nii.gz and
  // find no such file. Names that begin with a number must therefore stay whole.
  kivtest::TempDir temp;
  const std::string dir = temp.Path();
  kivtest::FusionCaseFiles f;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir, 2, {205, 500, 850}, &f));
  for (int k = 0; k < 2; ++k) {
    fs::copy_file(f.atlasImages[k], dir + "/" + std::to_string(k + 1) + "_ct.nii.gz");
    fs::copy_file(f.atlasLabels[k], dir + "/000" + std::to_string(k + 1) + ".nii.gz");
  }
  ASSERT_TRUE(kivtest::WriteTextFile(dir + "/ids_ct.txt", "1_ct.nii.gz\n2_ct.nii.gz\n"));
  // Mixes both forms in one list: the first line has a running number before the name 0001.nii.gz,
  // the second has the name alone.
  ASSERT_TRUE(kivtest::WriteTextFile(dir + "/ids_labels.txt", "1 0001.nii.gz\n0002.nii.gz\n"));
  // The shell takes dir as $0 and the tool as $1, and changes into dir so that the bare names in
  // the command line and the lists resolve there. The && keeps the tool from running in another
  // folder if cd fails. The tool path is used after the change of folder, so it must not be
  // relative to the old one.
  const kivtest::ToolResult r = kivtest::RunTool(
      dir, {"-c", "cd \"$0\" && exec \"$1\" target.nii.gz out 2 ids_ct.txt ids_labels.txt", dir, KIV_TOOL_PATH},
      nullptr, "/bin/sh");
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", FirstErrorLine(r.err));
  EXPECT_TRUE(fs::exists(dir + "/out.nii.gz"));
}

TEST(kivRunInputChecks, MemoryEstimateNamesLabelsBytesAndSwappedLists) {
  struct Case {
    const char* name;
    std::size_t voxels;
    std::size_t undecided;
    std::size_t labels;
    double available;
    bool fits;
    std::string text;  // the error or warning line, exactly
  };
  // 128^3 voxels, 10 atlases: (2 labels + 56) bytes per voxel and 4 labels per undecided voxel.
  const Case kCases[] = {
      {"intensities taken as labels", 2097152, 2000000, 6372, 24e9, false,
       "error: the fusion of 6372 labels over 10 atlases cannot fit in memory (77.8 GB needed, 24 GB available): "
       "that many labels look like intensities; were the image and label lists swapped?\n"},
      {"too many real labels for a small machine", 2097152, 1000000, 100, 0.5e9, false,
       "error: the fusion of 100 labels over 10 atlases cannot fit in memory (0.937 GB needed, 0.5 GB available)\n"},
      {"fits", 2097152, 1000000, 100, 24e9, true, ""},
      {"fits, but the labels look like intensities", 4096, 4096, 300, 24e9, true,
       "warning: the atlas label images hold 300 distinct labels: were the two lists swapped?\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.fits, CheckFusionFitsMemory(c.voxels, c.undecided, 10, c.labels, false, c.available));
    EXPECT_EQ(c.text, testing::internal::GetCapturedStderr());
  }
  EXPECT_DOUBLE_EQ(2097152.0 * (6372 * 2.0 + 56.0) + 4.0 * 6372 * 2000000, EstimateFusionBytes(2097152, 2000000, 10, 6372, false));
  EXPECT_DOUBLE_EQ(4096.0 * (3 * 2.0 + 64.0) + 4.0 * 3 * 100, EstimateFusionBytes(4096, 100, 10, 3, true));
  EXPECT_GT(AvailableMemoryBytes(), 0.0);
  // Method 2 at its defaults (ratio 0.4, 3 scale levels) on 10 atlases: 5 vote, so two levels of 6
  // smoothed 16-bit copies, the target's copy and one band, 28 bytes per voxel more.
  EXPECT_DOUBLE_EQ(28.0, MultiScaleBytesPerVoxel(10, 0.4f, 3));
  EXPECT_DOUBLE_EQ(2.0 * 2 * 11 + 4.0, MultiScaleBytesPerVoxel(10, 1.f, 3));
  EXPECT_DOUBLE_EQ(4.0, MultiScaleBytesPerVoxel(3, 0.4f, 1));
  EXPECT_DOUBLE_EQ(16777216.0 * (8 * 2.0 + 56.0 + 34.0), EstimateFusionBytes(16777216, 0, 10, 8, false, 34.0));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckFusionFitsMemory(16777216, 0, 10, 8, false, 1.5e9, 34.0));
  EXPECT_EQ("error: the fusion of 8 labels over 10 atlases cannot fit in memory (1.78 GB needed, 1.5 GB available)\n",
            testing::internal::GetCapturedStderr());
}

// The memory control groups as batch systems set them: version 1 (a memory line among the
// controllers, limits in memory.limit_in_bytes, "no limit" near 2^63) and version 2 (line "0::",
// memory.max), each group's room being its limit less the usage that the kernel cannot reclaim,
// and a group above the process's own limiting it as well.
TEST(kivRunInputChecks, ControlGroupRoomFromVersionOneAndTwo) {
  kivtest::TempDir dir;
  namespace fs = std::filesystem;
  auto write = [&](const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(dir.File(relative)).parent_path());
    ASSERT_TRUE(kivtest::WriteTextFile(dir.File(relative), text));
  };
  // Version 1: the job's group allows 4 GB with 1.5 GB used (0.5 GB of it reclaimable cache); its
  // parent allows 8 GB with 6 GB used.
  write("v1/cgroup", "4:memory:/slurm/job7\n3:cpu:/slurm/job7\n0::/\n");
  write("v1/fs/memory/slurm/job7/memory.limit_in_bytes", "4000000000\n");
  write("v1/fs/memory/slurm/job7/memory.usage_in_bytes", "1500000000\n");
  write("v1/fs/memory/slurm/job7/memory.stat", "cache 600000000\ntotal_inactive_file 500000000\n");
  write("v1/fs/memory/slurm/memory.limit_in_bytes", "8000000000\n");
  write("v1/fs/memory/slurm/memory.usage_in_bytes", "6000000000\n");
  write("v1/fs/memory/memory.limit_in_bytes", "9223372036854771712\n");
  // Version 2: 2 GB with 0.5 GB used; no limit above it.
  write("v2/cgroup", "0::/user.slice/job8\n");
  write("v2/fs/user.slice/job8/memory.max", "2000000000\n");
  write("v2/fs/user.slice/job8/memory.current", "500000000\n");
  write("v2/fs/user.slice/memory.max", "max\n");
  // No limit anywhere, and a group folder not visible from here.
  write("none/cgroup", "4:memory:/elsewhere\n0::/\n");
  write("none/fs/memory/memory.limit_in_bytes", "9223372036854771712\n");
  struct Case { const char* name; double room; };
  const Case cases[] = {{"v1", 2e9}, {"v2", 1.5e9}, {"none", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.File(c.name);
    EXPECT_DOUBLE_EQ(c.room, CgroupAvailableBytes(base + "/cgroup", base + "/fs"));
  }
  EXPECT_DOUBLE_EQ(-1, CgroupAvailableBytes(dir.File("missing"), dir.File("v1/fs")));
}

// Only voxels where the atlases disagree count.
TEST(kivRunInputChecks, UndecidedVoxelsAreWhereAtlasesDisagree) {
  kivImageDataT<short> labels[3];
  // Rows are atlases and columns are voxels. Voxel 1 gets 1, 1, 2 and voxel 2 gets 2, 5, 2, while
  // voxels 0 and 3 are unanimous, hence the count of 2.
  const short values[3][4] = {{0, 1, 2, 3}, {0, 1, 5, 3}, {0, 2, 2, 3}};
  for (int a = 0; a < 3; ++a) {
    ASSERT_TRUE(labels[a].CopyFrom(kivtest::MakeVolume<short>(4, 1, 1, 1.f).get()));
    for (int i = 0; i < 4; ++i) labels[a].GetImageData()[i] = values[a][i];
  }
  EXPECT_EQ(2u, CountUndecidedVoxels(3, labels));
  // A single atlas has nothing to disagree with, so no voxel is undecided.
  EXPECT_EQ(0u, CountUndecidedVoxels(1, labels));
}

}  // namespace
