#include <string>
#include <vector>

#include "app/FusionRunSettings.h"
#include "app/kivAtlasPreparation.h"
#include "app/kivEntryPoint.h"
#include "fuzz/kivFuzzSupport.h"
#include "util/kivStringUtils.h"

// The option reader and the list reader on arbitrary input. The text up to the first line "==" is
// the command line (one word a line, the five positional ones supplied); the rest is a list file
// whose first names are read for an nAtlas taken from the first byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivfuzz::Quiet();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n==\n");
  const std::string words = input.substr(0, split);
  const std::string list = split == std::string::npos ? "" : input.substr(split + 4);

  std::vector<std::string> args = {"vozOdudoVudi", "t.nii.gz", "out", "4", "i.txt", "l.txt"};
  for (std::size_t begin = 0; begin <= words.size();) {
    const std::size_t end = std::min(words.find('\n', begin), words.size());
    args.push_back(words.substr(begin, end - begin));
    begin = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  const float spacing[4] = {0.5f, 0.5f, 2.f, 1.f};
  FusionRunSettings settings;
  ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), spacing, &settings);
  ScanVerbosityOption(static_cast<int>(argv.size()), argv.data());
  kivfuzz::Quiet();
  for (const std::string& a : args) {
    int whole = 0;
    double number = 0.0;
    ReadWholeNumber(a, &whole);
    ReadFiniteNumber(a, &number);
  }

  const std::string path = kivfuzz::ScratchName(".txt");
  if (!kivfuzz::WriteScratch(path, reinterpret_cast<const uint8_t*>(list.data()), list.size())) return 0;
  std::vector<kivAtlasListEntry> entries;
  ReadAtlasListNames(size > 0 ? 1 + data[0] % 8 : 2, path, &entries);
  std::remove(path.c_str());
  return 0;
}
