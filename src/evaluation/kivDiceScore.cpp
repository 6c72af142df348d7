#include "evaluation/kivDiceScore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "app/kivAtlasPreparation.h"
#include "app/kivEntryPoint.h"
#include "evaluation/kivEvaluationReport.h"
#include "fusion/kivMapsLabelFusion.h"
#include "image/kivImageDataT.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivImageFileIO.h"
#include "io/kivLabelNameTable.h"
#include "qc/kivQCPalette.h"
#include "image/kivImageInfo.h"
#include "util/kivCommandLine.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"
#include "util/kivVersion.h"

namespace {

bool MajorityVote(const char* atlasCount, const char* listFile, bool seeded, std::uint64_t seed,
                  kivImageDataT<short>* result) {
  int nAtlas = 0;
  if (!ReadWholeNumber(atlasCount, &nAtlas))
    return PrintError("nAtlas ", atlasCount, ": the number of atlases must be a whole number");
  if (nAtlas < 2) return PrintError("-vote needs at least two atlases");
  // The list is read first: nothing is sized by nAtlas before it has shown nAtlas names.
  std::vector<kivAtlasListEntry> names;
  int nListed = 0;
  if (!ReadAtlasListNames(nAtlas, listFile, &names, &nListed)) return PrintError("atlas label image open failed");
  WarnAboutUnusedAtlases(nAtlas, {{listFile, nListed}});
  std::unique_ptr<kivImageDataT<short>[]> labels(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  if (!labels) return PrintError("cannot allocate ", nAtlas, " label images");
  if (!OpenAtlasList(names, listFile, labels.get(), kivVoxelRole::Label))
    return PrintError("atlas label image open failed");
  for (int a = 1; a < nAtlas; ++a)
    if (!labels[0].IsSameGrid(&labels[a]))
      return PrintError("atlas label image ", a + 1, " is not on the grid of the first");
  if (!result->CopyFrom(&labels[0])) return false;
  kivMapsLabelFusion voter;
  if (seeded) voter.SetTieBreakSeed(seed);
  if (!voter.ComputeMajorityVoteLabel(result, nAtlas, labels.get()))
    return PrintError("majority vote of ", nAtlas, " atlases failed");
  return true;
}

struct DiceOptions {
  std::string reference, test;         // test empty with -vote
  std::string voteCount, voteList;     // -vote nAtlas LabelAtlasList.txt
  std::string csv, json;               // report files; "-" is standard output
  std::string names;                   // label description file
  double tolerance = 2.0;              // mm, of the surface Dice
  bool seeded = false;                 // -seed n: the vote's ties from seed
  std::uint64_t seed = 0;
};

void PrintUsage() {
  PrintText("  Usage: vozDice ReferenceLabel TestLabel [options]\n",
            "         vozDice ReferenceLabel -vote nAtlas LabelAtlasList.txt [options]\n",
            "         vozDice -h | --help | --version\n",
            "  Prints the Dice overlap per non-zero label and its mean; both images must lie on\n",
            "  one grid. With -vote the test image is the plain majority vote of the first nAtlas\n",
            "  atlases of the list.\n",
            "  Options (the report: Dice, Jaccard, volumes, FNR, FPR, HD, HD95, MSD, surface Dice):\n",
            "    -csv File            the report as CSV (- for standard output, then without the Dice lines)\n",
            "    -json File           the report as JSON (- likewise)\n",
            "    -tolerance mm        tolerance of the surface Dice (default 2)\n",
            "    -seed n              with -vote: exact ties decided by a hash of n and the voxel, so the\n",
            "                         vote repeats exactly (default: drawn anew for every run)\n",
            "    -v level             2: also the readers' messages; the table is printed at every level\n",
            "    -names File          structure names: ITK-SNAP .label, Slicer colour table or CSV value,name\n");
}

const std::vector<std::string> kOptionNames = {"-vote", "-csv", "-json", "-tolerance", "-seed", "-v",
                                               "-names", "-h", "--help", "--version"};

// The image names in order (the reference, then the test image unless -vote names the atlases)
// and the options in any order after them. False after one "error:" line.
bool ReadOptions(int argc, char** argv, DiceOptions* o) {
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-v") {
      // The level was applied by the verbosity scan; only its value is skipped here.
      if (i + 1 < argc && !IsOptionName(argv[i + 1])) ++i;
      continue;
    }
    if (option == "-vote") {
      if (i + 2 >= argc) return PrintError("option -vote needs 2 values, ", argc - 1 - i, " given");
      o->voteCount = argv[++i];
      o->voteList = argv[++i];
      continue;
    }
    if (!IsOptionName(option)) {
      images.push_back(option);
      continue;
    }
    const bool known = option == "-csv" || option == "-json" || option == "-tolerance" || option == "-seed" ||
                       option == "-names";
    if (!known) return PrintUnknownOption(option, kOptionNames, "vozDice");
    if (i + 1 >= argc) return PrintError("option ", option, " needs 1 value");
    const std::string value = argv[++i];
    int seed = 0;
    if (option == "-csv") {
      o->csv = value;
    } else if (option == "-json") {
      o->json = value;
    } else if (option == "-seed") {
      if (!ReadWholeNumber(value, &seed)) return PrintError("option -seed ", value, ": the value must be a whole number");
      o->seeded = true;
      o->seed = static_cast<std::uint64_t>(static_cast<long long>(seed));
    } else if (option == "-names") {
      o->names = value;
    } else if (!ReadFiniteNumber(value, &o->tolerance) || o->tolerance < 0.0) {
      return PrintError("option -tolerance needs a distance of 0 mm or more");
    }
  }
  const std::size_t wanted = o->voteList.empty() ? 2 : 1;
  if (images.size() != wanted)
    return PrintError("vozDice needs ", wanted == 2 ? "the reference and the test image" : "the reference image and -vote",
                      ", ", images.size(), images.size() == 1 ? " image name given" : " image names given");
  o->reference = images[0];
  if (wanted == 2) o->test = images[1];
  if (o->seeded && o->voteList.empty()) return PrintError("option -seed: only the vote (-vote) has ties to break");
  if (o->csv == "-" && o->json == "-") return PrintError("only one of -csv and -json can write to standard output");
  return true;
}

// Report files are renamed over their names: one that is an input would replace it, and a
// missing folder should fail before the images are read.
bool CheckReportFiles(const DiceOptions& o) {
  for (const std::string& name : {o.csv, o.json}) {
    if (name.empty() || name == "-") continue;
    kivFileIdentity report;
    for (const std::string& input : {o.reference, o.test, o.voteList, o.names}) {
      kivFileIdentity id;
      if (!input.empty() && GetFileIdentity(name, &report) && GetFileIdentity(input, &id) && id == report)
        return PrintError("report ", name, " is the input ", input, ": choose another report name");
    }
    if (!IsDeviceOrPipe(name) && !(CheckOutputIsFileOrNew(name) && CheckFolderWritableFor(name))) return false;
  }
  return true;
}

// Says why a label's row holds NA, on stderr, so the report on stdout stays a table.
void WarnAboutEmptyLabels(const kivLabelEvaluation& evaluation) {
  for (const kivLabelMeasures& m : evaluation.GetMeasures()) {
    if (m.reason.empty()) continue;
    PrintWarning("label ", m.label, " is ", m.reason, ": its ",
                 m.referenceVoxels == 0 ? "fnr, volume_diff, " : "fpr, ",
                 "hd_mm, hd95_mm, msd_mm and surface_dice are NA");
  }
}

// The file's names; without one (or for labels it leaves out), the whole-heart names when every
// label is a whole-heart label, as in the QC legend.
std::vector<std::string> NameLabels(const kivLabelEvaluation& evaluation, const kivLabelNameTable& table) {
  std::vector<short> labels;
  for (const kivLabelMeasures& m : evaluation.GetMeasures()) labels.push_back(m.label);
  const bool heart = IsWholeHeartLabelSet(labels);
  std::vector<std::string> names;
  for (short label : labels) {
    const kivLabelDescription* d = table.Find(label);
    names.push_back(d ? d->name : heart ? WholeHeartStructureName(label) : "");
  }
  return names;
}

bool WriteReport(const DiceOptions& o, const kivLabelNameTable& table, const kivImageDataT<short>* reference,
                 const kivImageDataT<short>* test) {
  kivLabelEvaluation evaluation;
  evaluation.SetTolerance(o.tolerance);
  if (!evaluation.Evaluate(reference, test)) return false;
  WarnAboutEmptyLabels(evaluation);
  const std::vector<std::string> names = NameLabels(evaluation, table);
  const kivEvaluationReport report = MakeEvaluationReport(evaluation, names);
  if (!o.csv.empty() && !WriteEvaluationCsv(report, o.csv)) return false;
  if (!o.json.empty() && !WriteEvaluationJson(report, o.json)) return false;
  return true;
}

}  // namespace

int RunDiceProgram(int argc, char** argv) {
  const kivHelpRequest help = FindHelpRequest(argc, argv);
  if (argc == 1 || help == kivHelpRequest::Help) {
    PrintUsage();
    return 0;
  }
  if (help == kivHelpRequest::Version) {
    PrintText(VersionLine("vozDice"), "\n");
    return 0;
  }
  if (!ScanVerbosityOption(argc, argv)) return 1;
  DiceOptions o;
  if (!ReadOptions(argc, argv, &o)) {
    PrintErrorText("  vozDice --help shows the usage\n");
    return 1;
  }
  if (!CheckReportFiles(o)) return 1;
  kivLabelNameTable table;
  if (!o.names.empty() && !table.ReadFile(o.names)) return 1;
  kivImageDataT<short> reference;
  kivImageDataT<short> test;
  {
    // The readers' "success:" lines would mix into the table that scripts parse.
    kivVerbosityGuard quiet(GetVerbosity() > 1 ? GetVerbosity() : 0);
    if (!OpenImageFile(&reference, o.reference, kivVoxelRole::Label))
      return PrintError("cannot open reference label image ", o.reference), 1;
    if (!o.voteCount.empty()) {
      if (!MajorityVote(o.voteCount.c_str(), o.voteList.c_str(), o.seeded, o.seed, &test)) return 1;
    } else if (!OpenImageFile(&test, o.test, kivVoxelRole::Label)) {
      return PrintError("cannot open label image ", o.test), 1;
    }
  }
  kivDiceScore score;
  if (!ComputeDiceScore(&reference, &test, &score)) return 1;
  // A mean over no labels is no score: "0.0000" would read as a complete miss.
  if (score.labels.empty())
    return PrintError("neither label image holds a label other than 0: there is no Dice to compute"), 1;
  if (!(o.csv.empty() && o.json.empty()) && !WriteReport(o, table, &reference, &test)) return 1;
  if (o.csv == "-" || o.json == "-") return 0;
  std::ostringstream text;
  text << std::fixed << std::setprecision(4);
  for (size_t k = 0; k < score.labels.size(); ++k)
    text << "label " << score.labels[k] << ": dice " << score.dice[k] << "\n";
  text << "mean dice " << score.mean << " over " << score.labels.size() << " labels\n";
  PrintText(text.str());
  return 0;
}
