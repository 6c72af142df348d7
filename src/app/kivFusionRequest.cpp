#include "app/kivFusionRequest.h"

#include <mutex>

#include "app/kivEntryPoint.h"
#include "app/kivRunLabelFusion.h"
#include "image/kivImageDataT.h"
#include "util/kivCallContext.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

constexpr char kErrorPrefix[] = "error: ";

// The text of the first "error:" line in text, or empty.
std::string FirstErrorLine(const std::string& text) {
  const std::size_t length = sizeof(kErrorPrefix) - 1;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    if (text.compare(begin, length, kErrorPrefix) == 0)
      return text.substr(begin + length, (end == std::string::npos ? text.size() : end) - begin - length);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return std::string();
}

}  // namespace

bool ReadFusionRequest(int argc, const char* const* argv, kivFusionRequest* request) {
  if (argc < 6) return PrintError("too few arguments for a fusion run");
  int nAtlas = 0;
  if (!ReadWholeNumber(argv[3], &nAtlas))
    return PrintError("nAtlas ", argv[3], ": the number of atlases must be a whole number");
  if (nAtlas < 2) return PrintError("num of atlases (", nAtlas, ") should be more than 1");
  // The lists are read first: nothing is sized by nAtlas before they have shown nAtlas names.
  int nImagesListed = 0;
  int nLabelsListed = 0;
  if (!ReadAtlasListNames(nAtlas, argv[4], &request->atlasImages, &nImagesListed))
    return PrintError("atlas intensity image open failed");
  if (!ReadAtlasListNames(nAtlas, argv[5], &request->atlasLabels, &nLabelsListed))
    return PrintError("atlas label image open failed");
  WarnAboutUnusedAtlases(nAtlas, {{argv[4], nImagesListed}, {argv[5], nLabelsListed}});
  request->strTarget = argv[1];
  request->strPrefix = argv[2];
  request->strImageList = argv[4];
  request->strLabelList = argv[5];
  request->options.assign(argv + 6, argv + argc);
  request->iVerbosity = GetVerbosity();
  return true;
}

bool RunFusion(kivFusionRequest request, kivFusionResult* result) {
  kivCallContext context;
  context.iVerbosity = request.iVerbosity;
  context.iThreads = request.iThreads > 0 ? request.iThreads : 0;
  context.bTerminal = request.messageSink && request.bTerminal;
  std::mutex messageLock;
  context.sink = [&](bool toStderr, const std::string& text) {
    std::lock_guard<std::mutex> lock(messageLock);
    if (toStderr && result->strError.empty()) result->strError = FirstErrorLine(text);
    if (request.messageSink)
      request.messageSink(toStderr, text);
    else
      (toStderr ? result->strErr : result->strOut) += text;
  };
  {
    kivCallContextScope scope(&context);
    // A "-v" among the options sets the call's level, as on the command line.
    std::vector<const char*> words = {""};
    for (const std::string& w : request.options) words.push_back(w.c_str());
    result->bOk = ScanVerbosityOption(static_cast<int>(words.size()), words.data()) && RunFusionSteps(&request, result);
  }
  if (result->bOk)
    result->strError.clear();
  else if (result->strError.empty())
    result->strError = "label fusion failed";
  return result->bOk;
}
