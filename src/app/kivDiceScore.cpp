/*
 * Command-line scoring of one label image against a reference, printing the Dice overlap per label
 * and the mean. The test image is either read from a file or built by majority vote over a list of
 * atlas label images. Both routes fill the same image, so scoring and printing do not depend on
 * where it came from. Failures end in exit code 1 before any of the table is printed.
 */
#include "app/kivDiceScore.h"

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "app/kivAtlasPreparation.h"
#include "fusion/kivMapsLabelFusion.h"
#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "image/kivImageInfo.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

bool MajorityVote(const char* atlasCount, const char* listFile, kivImageDataT<short>* result) {
  int nAtlas = 0;
  if (!ReadWholeNumber(atlasCount, &nAtlas))
    return PrintError("nAtlas ", atlasCount, ": the number of atlases must be a whole number");
  // Also turns away zero and negative counts, so the array size below is at least 2.
  if (nAtlas < 2) return PrintError("-vote needs at least two atlases");
  // The list is read first: nothing is sized by nAtlas before it has shown nAtlas names.
  std::vector<kivAtlasListEntry> names;
  if (!ReadAtlasListNames(nAtlas, listFile, &names)) return PrintError("atlas label image open failed");
  std::unique_ptr<kivImageDataT<short>[]> labels(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  if (!labels) return PrintError("cannot allocate ", nAtlas, " label images");
  if (!OpenAtlasList(names, listFile, labels.get(), kivVoxelRole::Label))
    return PrintError("atlas label image open failed");
  // Atlas 0 is the reference grid, and the number printed counts from 1: a = 1 is reported as
  // image 2.
  for (int a = 1; a < nAtlas; ++a)
    if (!labels[0].IsSameGrid(&labels[a]))
      return PrintError("atlas label image ", a + 1, " is not on the grid of the first");
  // Gives the result the first atlas's grid before the voter receives it.
  if (!result->CopyFrom(&labels[0])) return false;
  kivMapsLabelFusion voter;
  if (!voter.ComputeMajorityVoteLabel(result, nAtlas, labels.get()))
    return PrintError("majority vote of ", nAtlas, " atlases failed");
  return true;
}

}  // namespace

int RunDiceProgram(int argc, char** argv) {
  // The count is tested first, so argv[2] is read only when it exists; with three arguments
  // "-vote" would be taken as a file name.
  const bool vote = argc == 5 && std::strcmp(argv[2], "-vote") == 0;
  if (argc != 3 && !vote) {
    PrintText("  Usage: vozDice ReferenceLabel TestLabel\n",
              "         vozDice ReferenceLabel -vote nAtlas LabelAtlasList.txt\n",
              "  Prints the Dice overlap per non-zero label and its mean; both images must lie on\n",
              "  one grid. With -vote the test image is the plain majority vote of the atlases.\n");
    // A bare call is a request for help and succeeds; a wrong argument count fails.
    return argc == 1 ? 0 : 1;
  }
  kivImageDataT<short> reference;
  kivImageDataT<short> test;
  // The readers' "success:" lines would mix into the table that scripts parse.
  kivVerbosityGuard quiet(0);
  if (!OpenImageFile(&reference, argv[1], kivVoxelRole::Label))
    return PrintError("cannot open reference label image ", argv[1]), 1;
  if (vote) {
    if (!MajorityVote(argv[3], argv[4], &test)) return 1;
  } else if (!OpenImageFile(&test, argv[2], kivVoxelRole::Label)) {
    return PrintError("cannot open label image ", argv[2]), 1;
  }
  kivDiceScore score;
  if (!ComputeDiceScore(&reference, &test, &score)) return 1;
  std::ostringstream text;
  // Holds for the mean too: 0.85 prints as 0.8500.
  text << std::fixed << std::setprecision(4);
  for (size_t k = 0; k < score.labels.size(); ++k)
    text << "label " << score.labels[k] << ": dice " << score.dice[k] << "\n";
  text << "mean dice " << score.mean << " over " << score.labels.size() << " labels\n";
  PrintText(text.str());
  return 0;
}
