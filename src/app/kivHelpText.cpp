/*
 * Holds the command-line texts as string literals and sends them to the message printers. Nothing
 * is computed from the run settings, so a changed option or default has to be edited here by hand
 * as well. RunEntryPoint prints the banner and introduction first on each call that passes its
 * "-v" scan, then the usage when no fusion is started, and the extended list after the usage for
 * "-HH".
 */
#include "app/kivHelpText.h"

#include "util/kivMessage.h"

// The rows are padded to one width. A longer version text has to take spaces out of its row:
// "2.10" needs one space less than "2.2", or the right border shifts.
void PrintBanner() {
  PrintText("* ***************************************************************** *\n"
            "*                       rorodiv, version 2.2                        *\n"
            "*  Copyright (c) the vozOdudoVudi developers. All rights reserved.  *\n"
            "* ***************************************************************** *\n");
}

// The leading newline leaves a blank line under the banner.
void PrintIntroduction() {
  PrintText("\n  This tool provides the label fusion methods from the papers below:\n",
            "  [1] Multi-atlas whole-heart segmentation that ranks the atlases globally and per\n"
            "      structure, then fuses their labels weighted by conditional intensity\n"
            "      probabilities (the method note of this project, part one).\n",
            "and\n",
            "  [2] Patch-based label fusion over several Gaussian scales with varying weights\n"
            "      inside the patch (the method note of this project, part two).\n");
}

// One list of lines serves both streams, so the help and the text after a failed call cannot drift
// apart.
void PrintUsage(bool toStandardError) {
  // The choice is made at run time, so both branches are compiled for the same arguments: each
  // piece passed below must be accepted by PrintText and PrintErrorText alike.
  auto print = [toStandardError](const auto&... lines) {
    if (toStandardError)
      PrintErrorText(lines...);
    else
      PrintText(lines...);
  };
  // Adjacent literals are joined by the compiler, and only a comma starts a new argument. A line
  // break inside a piece therefore does not show in the output, and the space before the closing
  // quote is what keeps "ImageAtlasList.txt" and "LabelAtlasList.txt" apart.
  print(
      "  Usage: vozOdudoVudi TargetImage TargetLabelSavePre nAtlas ImageAtlasList.txt "
      "LabelAtlasList.txt [options]\n",
      "  Options:\n",
      "  <-method1>              (default, simple/efficient, using multilevel ranking + "
      "conditional PDF + no PatchSearch)\n",
      "  <-method2 pz sz>        (use patch strategy, of patch radius pz and search range radius "
      "sz in pixel unit)\n",
      "  <-method3 pz sz>        (conditional PDF fusion with patch radius pz and search range "
      "radius sz in pixel unit)\n",
      "  <-method4 pz sz>        (entropy image fusion with patch radius pz and search range "
      "radius sz in pixel unit)\n",
      "  <-method5 pz sz>        (joint label fusion with patch radius pz and search range radius "
      "sz in pixel unit)\n",
      "  <-savefloat>            (save posterior probability images to float type images)\n",
      "  Each file name of the atlas images and label images are respectively save to "
      "ImageAtlasList.txt and LabelAtlasList.txt, one line for one file\n",
      "  E.g.: we have 4 atlases and save the segmentation label results in LabelAtlasList.txt:\n",
      "d:/data/seg_fromatlas1.nii.gz\n",
      "d:/data/seg_fromatlas2.nii.gz\n",
      "d:/data/seg_fromatlas3.nii.gz\n",
      "d:/data/seg_fromatlas4.nii.gz\n\n",
      "  All images are resaved to be same dimensions as TargetImage, the resulting images:\n",
      "  TargetLabelSavePre_[labelvalue].nii.gz (posterior probability), TargetLabelSavePre.nii.gz "
      "(label fusion result)\n\n");
}

// Has no heading of its own and reads as a continuation of the options in PrintUsage. "-savefloat"
// stands in both lists, so a change to that option concerns both texts.
void PrintExtendedHelp() {
  // Values in square brackets, such as [5] for "-diglb", are shown to the user as defaults but are
  // only characters here.
  PrintText(
      "  <-mlr r>                ([1]: global MLR; 2: global+substructure MLR; if r>10, patch "
      "level not used; 0/jlf: Tarvo's joint fusion; )\n",
      "  <-nomlr>                (turn off multi-level rank strategy, no global nor substructure "
      "ranking)\n",
      "  <-patch pz sz>          ([1 1] patch search strategy, using patch radius pz and search "
      "range radius sz in pixel unit)\n",
      "  <-patchvote i>          ([-1]: use patch vote; 0: donot use patch vote);\n",
      "  <-sub f f f>            ([1 1 1] physical sampling mm for metric as the -sub in ruzize, "
      "runtime main on generating mask for computing similarity metric)\n",
      "  <-siglabprob f>         ([0] sigma for generating lab prob)\n",
      "  <-rasglb i>             ([2], atlas rank-and-select using label similarity 1: MI, 2: NMI "
      "(best), 4: CE)\n",
      "  <-diglb f>              ([5] dilate f mm on boundary for generating mask)\n",
      "  <-rasloc i>             ([1], substructure rank-and-select using intensity(1 "
      "better)/label(2) nmi similarity)\n",
      "  <-diloc f>              ([5] dilate f mm on boundary for generating local substructure "
      "mask)\n",
      "  <-notsaveprob>          (do not save posterior prob images)\n",
      "  <-saveprob>             (save a posteriori prob images)\n",
      "  <-savefloat>            (save posterior prob images to be float type without times "
      "1000)\n",
      "  <-whs>                  (input label image should be first processed as WHS, for label "
      "fusion about MYO, LO, PA, exclude DO)\n",
      "  <-whs2>                 (input label image should be first processed as WHS, for label "
      "fusion about MYO, LO, PA, include DO)\n",
      "  <-whsla>                (input label image should be first processed for LA, change "
      "421,660-690 to LA)\n");
}
