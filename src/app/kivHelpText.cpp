#include "app/kivHelpText.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/FusionRunSettings.h"
#include "util/kivMessage.h"
#include "util/kivVersion.h"

namespace {

constexpr std::size_t kFrameWidth = 69;
constexpr std::size_t kHelpColumn = 26;  // where an option's description starts
constexpr std::size_t kLineWidth = 100;

std::string Framed(const std::string& text) {
  const std::size_t inner = kFrameWidth - 2;
  const std::size_t left = text.size() < inner ? (inner - text.size()) / 2 : 0;
  std::string line = "*" + std::string(left, ' ') + text;
  line.resize(kFrameWidth - 1, ' ');
  return line + "*\n";
}

// Words of text filled into lines of at most kLineWidth characters, every line but the first
// indented by indent blanks; first holds what precedes the text on the first line.
std::string Wrapped(const std::string& first, const std::string& text, std::size_t indent) {
  std::string out = first;
  std::size_t lineLength = first.size();
  std::istringstream words(text);
  bool lineEmpty = true;
  for (std::string word; words >> word;) {
    if (!lineEmpty && lineLength + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(indent, ' ');
      lineLength = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    lineEmpty = false;
  }
  return out + "\n";
}

std::string OptionEntry(const FusionOptionDoc& o) {
  std::string head = "  " + o.name + (o.args.empty() ? "" : " " + o.args);
  head += head.size() + 1 < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ') : std::string("\n") + std::string(kHelpColumn, ' ');
  std::string entry = Wrapped(head, o.help, kHelpColumn);
  std::string values = o.range;
  if (!o.defaultText.empty()) values += (values.empty() ? "default " : "; default ") + o.defaultText;
  if (values.empty()) return entry;
  std::string names = o.args.empty() ? "default" : o.args;
  for (const char bracket : {'[', ']'}) names.erase(std::remove(names.begin(), names.end(), bracket), names.end());
  if (!o.args.empty()) values = names + ": " + values;
  return entry + Wrapped(std::string(kHelpColumn, ' '), values, kHelpColumn);
}

// The options of the table, grouped under their headings; only the groups in wanted when it is
// not empty.
std::string OptionGroups(const std::vector<std::string>& wanted) {
  const std::vector<FusionOptionDoc> options = DescribeFusionOptions();
  std::vector<std::string> groups;
  for (const FusionOptionDoc& o : options) {
    bool known = false;
    for (const std::string& g : groups) known = known || g == o.group;
    if (!known) groups.push_back(o.group);
  }
  std::string text;
  for (const std::string& group : groups) {
    bool shown = wanted.empty();
    for (const std::string& w : wanted) shown = shown || w == group;
    if (!shown) continue;
    text += "\n  " + group + ":\n";
    for (const FusionOptionDoc& o : options)
      if (o.group == group) text += OptionEntry(o);
  }
  return text;
}

std::string Synopsis() {
  return "  Usage: vozOdudoVudi TargetImage TargetLabelSavePre nAtlas ImageAtlasList.txt LabelAtlasList.txt "
         "[options]\n"
         "         vozOdudoVudi -h | --help | -HH | --version\n\n"
         "  TargetImage           the target intensity image (.nii, .nii.gz or .gipl)\n" +
         Wrapped("  TargetLabelSavePre    ",
                 "the fused label image: fused.nii.gz, fused.nii or fused.gipl names the file itself, a "
                 "name without an extension gets .nii.gz. With -saveprob the posteriors are written beside "
                 "it in its format, fused_<label>.nii.gz (or where -posteriors says)",
                 24) +
         "  nAtlas                the number of atlases, at least 2: the first nAtlas names of each list\n" +
         "  ImageAtlasList.txt    the atlas intensity images, one file name per line\n" +
         "  LabelAtlasList.txt    the atlas label images, line i belonging to line i of ImageAtlasList.txt\n\n" +
         Wrapped("  ",
                 "Without a method option a run uses method 1 with the settings before any option: "
                 "ranking global and per structure, patch radius 1, search radius 1, patch vote -1, "
                 "atlas ratio 1 (every atlas whose global rank weight reaches exp(-2) votes). -method1 is "
                 "a different setting (search radius 0, atlas ratio 0.4). On CT, -preset ct is the "
                 "measured best (mean Dice 0.735 and 0.764 on two head-and-neck CT cases, against "
                 "0.693 and 0.753 without a method option, 0.631 and 0.737 with -method1).",
                 2);
}

}  // namespace

void PrintBanner() {
  const std::string frame = "* " + std::string(kFrameWidth - 4, '*') + " *\n";
  PrintText(frame, Framed(std::string("vozOdudoVudi, version ") + ProjectVersion()),
            Framed("Copyright (c) the vozOdudoVudi developers. All rights reserved."), frame);
}

void PrintIntroduction() {
  PrintText("\n  This tool provides the label fusion methods from the papers below:\n",
            "  [1] Multi-atlas whole-heart segmentation that ranks the atlases globally and per\n"
            "      structure, then fuses their labels weighted by conditional intensity\n"
            "      probabilities (the method note of this project, part one).\n",
            "and\n",
            "  [2] Patch-based label fusion over several Gaussian scales with varying weights\n"
            "      inside the patch (the method note of this project, part two).\n\n");
}

void PrintUsage(bool toStandardError) {
  std::vector<std::string> groups;
  for (const FusionOptionDoc& o : DescribeFusionOptions())
    if (o.name == "-method1" || o.name == "-preset") groups.push_back(o.group);
  const std::string text = Synopsis() + OptionGroups(groups) +
                           "\n  vozOdudoVudi --help lists every option.\n\n";
  if (toStandardError)
    PrintErrorText(text);
  else
    PrintText(text);
}

void PrintFullHelp() {
  PrintText(Synopsis(), OptionGroups({}),
            "\n  Help:\n",
            "  -h, --help              this help, then exit\n",
            "  -HH                     alone: the banner, then this help\n",
            "  --version               the program's name, version and git commit, then exit\n",
            "\n  List files: one image file name per line; text from a # on is a comment, blank lines are\n"
            "  skipped, and a running number before the name is allowed, for example:\n"
            "    1 /data/atlas01_label.nii.gz\n"
            "    2 /data/atlas02_label.nii.gz   # second atlas\n",
            "\n  Exit codes: 0 help printed, or every requested output written; 1 a refused call or option,\n"
            "  an unreadable input, a failed fusion or an output that could not be written (each with one\n"
            "  \"error:\" line on standard error).\n");
}
