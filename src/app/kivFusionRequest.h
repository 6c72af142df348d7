#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kivAtlasPreparation.h"

template <typename T>
class kivImageDataT;

// One label fusion as a library call: the request names (or holds) the target and the atlases,
// carries the option words as the command line gives them and everything else a run would take
// from the process (verbosity, worker count, seed, where messages go); the result holds the fused
// labels, the posteriors asked for and the messages, or the one-line reason of the failure. Two
// calls share no state, so they may run at once on different threads.

struct kivFusionRequest {
  // The target image file, and the atlases' intensity and label image files (the list files'
  // usable lines, in order, with their line numbers). An in-memory volume below replaces its file.
  std::string strTarget;
  std::vector<kivAtlasListEntry> atlasImages;
  std::vector<kivAtlasListEntry> atlasLabels;
  // The list files the atlas names came from: named in messages and never overwritten; empty when
  // the names came from elsewhere.
  std::string strImageList;
  std::string strLabelList;

  // Volumes already in memory, taken over by the run (changed in place, released as it goes): a
  // target that is not empty replaces strTarget, and an atlas slot that is not empty replaces its
  // file. The atlas arrays hold atlasImages.size() volumes each when set.
  std::unique_ptr<kivImageDataT<short>> target;
  std::unique_ptr<kivImageDataT<short>[]> atlasImageVolumes;
  std::unique_ptr<kivImageDataT<short>[]> atlasLabelVolumes;

  // Output file prefix as the command line gives it; empty: no file is written (and "-qc" is refused).
  std::string strPrefix;
  // The option words that follow the five arguments on the command line.
  std::vector<std::string> options;

  int iVerbosity = 1;       // the level; a "-v" among the options overrides it
  int iThreads = -1;        // workers; -1: as "-threads" says (all hardware threads without it)
  bool bSeed = false;       // ties from iSeed (as "-seed"); otherwise as the options say
  std::uint64_t iSeed = 0;
  bool bPosteriors = false;  // keep every label's posterior in the result
  // Receives every message text (whole lines or progress pieces), possibly from several threads at
  // once; empty: the texts are kept in the result.
  std::function<void(bool toStderr, const std::string& text)> messageSink;
  // The sink's stdout texts reach a terminal: the progress is one line rewritten in place.
  bool bTerminal = false;
};

struct kivFusionResult {
  bool bOk = false;
  std::string strError;  // the first "error:" line's text after the prefix, when not bOk
  std::string strOut;    // the messages a command-line run prints on stdout and stderr (no sink set)
  std::string strErr;
  std::unique_ptr<kivImageDataT<short>> labels;  // the fused labels on the target's grid and header
  std::vector<short> posteriorLabels;            // with bPosteriors: the label of each posterior
  std::vector<std::unique_ptr<kivImageDataT<float>>> posteriors;
};

// Reads the five arguments of argv (target, prefix, number of atlases, the two list files) and
// the option words into request, the list files' lines included. False after the "error:" lines
// of a bad number of atlases or an unreadable list, as the command line reports them.
bool ReadFusionRequest(int argc, const char* const* argv, kivFusionRequest* request);

// Runs one fusion. Returns result->bOk.
bool RunFusion(kivFusionRequest request, kivFusionResult* result);
