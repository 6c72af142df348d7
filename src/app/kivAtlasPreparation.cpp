#include "app/kivAtlasPreparation.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "fusion/kivLabelImageUtils.h"
#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"
#include "io/kivVoxelConversion.h"
#include "modelling/kivImageModelingBaseT.h"
#include "modelling/kivImageModelingLinearT.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivStringUtils.h"

namespace {

constexpr std::string::size_type kMaxListLine = 1023;
constexpr int kMaxResamplers = 4;
// Grids whose points lie within this fraction of the target's smallest spacing count as one grid.
constexpr float kWorldGridTolerance = 0.01f;

enum class ListLine { Name, Empty, End, TooLong };

// Reads one line. A leading number is a running number only when another word follows it; the
// rest of the line's content (blanks inside included) is then the file name, as is the whole
// content otherwise, so "0012.nii.gz" and "my atlas.nii.gz" stay names.
ListLine ReadListLine(std::istream& in, std::string* fileName) {
  std::string line;
  if (!std::getline(in, line)) return ListLine::End;
  if (line.size() > kMaxListLine) return ListLine::TooLong;
  std::string content;
  std::string comment;
  SplitAtComment(content, comment, line);
  Trim(content);
  if (content.empty()) return ListLine::Empty;
  const std::string::size_type blank = content.find_first_of(" \t\v");
  double running = 0.0;
  if (blank != std::string::npos && ReadFiniteNumber(content.substr(0, blank), &running)) {
    content.erase(0, blank);
    Trim(content);
  }
  *fileName = content;
  return ListLine::Name;
}

// Each voxel for which keep(v) is false becomes 0; false on a volume without voxels.
template <typename Keep>
bool ZeroUnless(kivImageDataT<short>* labels, Keep keep) {
  const int n = labels->GetNumberOfPixels();
  if (n <= 0) return false;
  // Raw buffer on purpose: one pass without the virtual accessor per voxel.
  short* p = labels->GetImageData();
  for (int i = 0; i < n; ++i)
    if (!keep(p[i])) p[i] = 0;
  return true;
}

// Editors on some systems start a UTF-8 text with a byte-order mark: not part of the first name.
// Stepped over byte by byte and put back on a mismatch, since a list may be a pipe that cannot seek.
void SkipByteOrderMark(std::istream& in) {
  const char mark[3] = {'\xEF', '\xBB', '\xBF'};
  int matched = 0;
  while (matched < 3 && in.peek() == std::char_traits<char>::to_int_type(mark[matched])) {
    in.get();
    ++matched;
  }
  if (matched == 3) return;
  while (matched-- > 0) in.unget();
  in.clear();
}

bool InRange(short v, short lo, short hi) { return v >= lo && v <= hi; }

bool Replace(kivImageDataT<short>* labels, short lo, short hi, short value) {
  const short range[2] = {lo, hi};
  return ReplaceValueRange(labels, range, value);
}

}  // namespace

bool ReadAtlasListNames(int n, const std::string& listFileName, std::vector<kivAtlasListEntry>* entries,
                        int* nListed) {
  entries->clear();
  std::ifstream in(listFileName);
  if (!in) return PrintError("list file ", listFileName, " cannot be opened");
  SkipByteOrderMark(in);
  int lineNumber = 0;
  while (static_cast<int>(entries->size()) < n) {
    std::string name;
    const ListLine kind = ReadListLine(in, &name);
    ++lineNumber;
    if (kind == ListLine::TooLong)
      return PrintError("\t read line ", entries->size() + 1, " Failed! (", listFileName, " line ", lineNumber,
                        " is longer than ", kMaxListLine, " characters)");
    if (kind == ListLine::End) {
      const std::size_t found = entries->size();
      return PrintError("\t read line ", found + 1, " Failed! (", listFileName, " has ", found,
                        found == 1 ? " usable line" : " usable lines", " for ", n, " atlases)");
    }
    if (kind == ListLine::Name) entries->push_back({name, lineNumber});
  }
  if (nListed == nullptr) return true;
  // Only counted: the names past the n-th are never opened, and a long line there ends the count.
  *nListed = n;
  for (std::string name;;) {
    const ListLine kind = ReadListLine(in, &name);
    if (kind == ListLine::End || kind == ListLine::TooLong) return true;
    if (kind == ListLine::Name) ++*nListed;
  }
}

void WarnAboutUnusedAtlases(int n, const std::vector<std::pair<std::string, int>>& lists) {
  std::string where;
  for (const auto& list : lists) {
    if (list.second <= n) continue;
    where += (where.empty() ? " of the " : " and of the ") + std::to_string(list.second) + " listed in " + list.first;
  }
  if (!where.empty()) PrintWarning("nAtlas is ", n, ": only the first ", n, " atlases", where, " are used");
}

int OpenAtlasLists(const std::vector<kivAtlasListFiles>& lists) {
  // One file per worker (inflating is the slow part), all lists in one pass so that no list waits
  // for the slowest file of another; each file's messages are kept and printed in list order up to
  // the first failure, as reading the files one after another would, so a file after a known
  // failure is skipped. The readers themselves bound the second copies that converting other than
  // 16-bit files needs, so every worker may read.
  struct File {
    const kivAtlasListFiles* list;
    int index;
  };
  std::vector<File> files;
  for (const kivAtlasListFiles& list : lists)
    for (int i = 0; i < static_cast<int>(list.entries->size()); ++i) files.push_back({&list, i});
  const int nFiles = static_cast<int>(files.size());
  std::vector<kivMessageCapture> messages(nFiles);
  std::unique_ptr<bool[]> opened(new bool[std::max(nFiles, 1)]());
  std::atomic<int> firstFailure{nFiles};
  // The largest files first, so that the last one read does not start late and keep the others
  // waiting; the messages still come out in list order.
  std::vector<double> bytes(nFiles, 0.0);
  for (int f = 0; f < nFiles; ++f) {
    const kivImageDataT<short>& image = files[f].list->images[files[f].index];
    const kivAtlasListEntry& entry = (*files[f].list->entries)[files[f].index];
    struct stat st;
    if (!(files[f].list->keepLoaded && !image.IsEmpty()) &&
        stat((entry.file.empty() ? entry.name : entry.file).c_str(), &st) == 0)
      bytes[f] = static_cast<double>(st.st_size);
  }
  std::vector<int> order(nFiles);
  for (int f = 0; f < nFiles; ++f) order[f] = f;
  // Ties keep list order. Not std::stable_sort: its temporary buffer trips the address sanitizer
  // of this toolchain (an allocation by operator new reported as released by free).
  std::sort(order.begin(), order.end(), [&bytes](int a, int b) { return bytes[a] != bytes[b] ? bytes[a] > bytes[b] : a < b; });
  ParallelFor(nFiles, 1, [&](int begin, int end, int) {
    for (int k = begin; k < end; ++k) {
      const int f = order[k];
      if (f > firstFailure.load()) continue;
      const File& file = files[f];
      kivImageDataT<short>* image = &file.list->images[file.index];
      if (file.list->keepLoaded && !image->IsEmpty()) {
        opened[f] = true;
        continue;
      }
      const kivAtlasListEntry& entry = (*file.list->entries)[file.index];
      SetThreadMessageCapture(&messages[f]);
      opened[f] = OpenImageFile(image, entry.file.empty() ? entry.name : entry.file, file.list->role);
      if (opened[f] && file.list->afterOpen) file.list->afterOpen(file.index, image);
      SetThreadMessageCapture(nullptr);
      if (opened[f]) continue;
      int known = firstFailure.load();
      while (f < known && !firstFailure.compare_exchange_weak(known, f)) {
      }
    }
  });
  for (int f = 0; f < nFiles; ++f) {
    const File& file = files[f];
    const bool listed = !file.list->listFileName.empty();
    // A list's files are read silently: only their warnings and errors are shown.
    if (listed) messages[f].sOut.clear();
    if (!opened[f] && !listed && !file.list->failureText.empty() &&
        !PrefixLastCapturedError(&messages[f], file.list->failureText))
      messages[f].sErr += "error: " + file.list->failureText + "the reader gave no reason\n";
    ReplayMessageCapture(messages[f]);
    if (opened[f]) continue;
    const kivAtlasListEntry& entry = (*file.list->entries)[file.index];
    if (listed)
      PrintError("\t open image at ", file.index + 1, "th Failed! (", file.list->listFileName, " line ", entry.line,
                 ": ", entry.name, ")");
    return static_cast<int>(file.list - lists.data());
  }
  return -1;
}

bool OpenAtlasList(const std::vector<kivAtlasListEntry>& entries, const std::string& listFileName,
                   kivImageDataT<short>* images, kivVoxelRole role) {
  return OpenAtlasLists({{&entries, listFileName, images, role}}) < 0;
}

bool ReadImageList(int n, kivImageDataT<short>* images, const std::string& listFileName, kivVoxelRole role) {
  std::vector<kivAtlasListEntry> entries;
  return ReadAtlasListNames(n, listFileName, &entries) && OpenAtlasList(entries, listFileName, images, role);
}

namespace {

// Lowers the scale the first atlas chose by tens until widest (the largest magnitude of any atlas
// label) times it fits 16 bits, with one warning line when it does, and multiplies the labels by it.
void LowerLabelScale(int widest, int* scale) {
  const int chosen = *scale;
  while (*scale > 1 && static_cast<long long>(widest) * *scale > SHRT_MAX) *scale /= 10;
  if (*scale < 1) *scale = 1;
  if (*scale != chosen)
    PrintWarning("label scale ", chosen, " lowered to ", *scale, ": atlas labels up to ", widest,
                 " would overflow 16 bits");
}

void LowerAndApplyLabelScale(int n, kivImageDataT<short>* labels, int widest, int* scale) {
  LowerLabelScale(widest, scale);
  MultiplyAtlasLabels(n, labels, *scale);
}

// The scale the first atlas's largest label chooses (largest is ignored when it has no voxels).
void ChooseLabelScale(const kivImageDataT<short>& first, int largest, int* scale) {
  if (first.GetNumberOfPixels() <= 0 || largest < 10)
    *scale = 100;
  else if (largest < 100)
    *scale = 10;
}

}  // namespace

void ScaleAtlasLabels(int n, kivImageDataT<short>* labels, int* scale) {
  if (n <= 0) return;
  int largest = 0;
  if (labels[0].GetNumberOfPixels() > 0) {
    std::vector<short> list;
    GetLabelList(&labels[0], list);
    for (short v : list)
      if (v > largest) largest = v;
  }
  ChooseLabelScale(labels[0], largest, scale);
  if (*scale <= 1) return;
  // The first atlas chose the scale; every atlas's labels times it must still fit 16 bits.
  std::vector<int> widestOf(n, 0);
  ParallelFor(n, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) {
      const int count = labels[a].GetNumberOfPixels();
      // Raw buffer on purpose: one pass over the labels.
      const short* p = labels[a].GetImageData();
      int widest = 0;
      for (int i = 0; i < count; ++i) widest = std::max(widest, std::abs(static_cast<int>(p[i])));
      widestOf[a] = widest;
    }
  });
  LowerAndApplyLabelScale(n, labels, *std::max_element(widestOf.begin(), widestOf.end()), scale);
}

void ScaleAtlasLabels(int n, kivImageDataT<short>* labels, int* scale, std::vector<std::vector<short>>* lists) {
  MultiplyAtlasLabels(n, labels, ChooseAtlasLabelScale(n, labels, scale, lists));
}

int ChooseAtlasLabelScale(int n, const kivImageDataT<short>* labels, int* scale, std::vector<std::vector<short>>* lists) {
  if (n <= 0) return 1;
  const std::vector<short>& first = (*lists)[0];
  ChooseLabelScale(labels[0], first.empty() ? 0 : std::max(0, static_cast<int>(first.back())), scale);
  if (*scale <= 1) return 1;
  // The lists are ascending: an atlas's widest label is its first or its last.
  int widest = 0;
  for (int a = 0; a < n; ++a) {
    const std::vector<short>& list = (*lists)[a];
    if (list.empty()) continue;
    widest = std::max({widest, std::abs(static_cast<int>(list.front())), std::abs(static_cast<int>(list.back()))});
  }
  LowerLabelScale(widest, scale);
  if (*scale <= 1) return 1;
  // Multiplying by a positive factor that fits keeps every list distinct and ascending.
  const short factor = static_cast<short>(*scale);
  for (int a = 0; a < n; ++a)
    for (short& v : (*lists)[a]) v = static_cast<short>(v * factor);
  return *scale;
}

bool IsOnTargetWorldGrid(const kivImageDataT<short>* target, const kivImageDataT<short>& image) {
  const kivImageInfo* grid = target->GetInfo();
  const float* s = grid->m_fSpacing;
  return grid->IsSameWorldGrid(image.GetInfo(), kWorldGridTolerance * std::min(s[0], std::min(s[1], s[2])));
}

void MultiplyAtlasLabels(int n, kivImageDataT<short>* labels, int scale) {
  if (scale <= 1 || n <= 0) return;
  const short factor = static_cast<short>(scale);
  // Chunks of every atlas in one loop, so that all workers share the pass whatever the atlas count.
  constexpr int kGrain = 1 << 18;
  std::vector<long long> firstChunk(n + 1, 0);
  for (int a = 0; a < n; ++a) firstChunk[a + 1] = firstChunk[a] + (labels[a].GetNumberOfPixels() + kGrain - 1) / kGrain;
  ParallelFor(static_cast<int>(firstChunk[n]), 1, [&](int begin, int end, int) {
    for (int c = begin; c < end; ++c) {
      const int a = static_cast<int>(std::upper_bound(firstChunk.begin(), firstChunk.end(), c) - firstChunk.begin()) - 1;
      const int from = static_cast<int>((c - firstChunk[a]) * kGrain);
      const int to = std::min(labels[a].GetNumberOfPixels(), from + kGrain);
      // Raw buffer on purpose: one pass; the products fit 16 bits, checked above.
      short* p = labels[a].GetImageData();
      for (int i = from; i < to; ++i) p[i] = static_cast<short>(p[i] * factor);
    }
  });
}

bool ClampIntensities(kivImageDataT<short>* image) {
  // The bounds are intensities (HU); the voxels may hold them scaled or shifted.
  const kivImageInfo* info = image->GetInfo();
  const auto voxel = [info](double intensity) {
    return RoundToInteger<short>((intensity - info->m_dIntensityOffset) * info->m_dIntensityScale);
  };
  const bool low = Replace(image, voxel(-9999), voxel(-200), voxel(-200));
  const bool high = Replace(image, voxel(1600), voxel(9999), voxel(1600));
  return low && high;
}

bool ClampIntensitiesToWindow(kivImageDataT<short>* image, float lowIntensity, float highIntensity) {
  if (image == nullptr || !(lowIntensity <= highIntensity)) return false;
  const kivImageInfo* info = image->GetInfo();
  const short low = RoundToInteger<short>((lowIntensity - info->m_dIntensityOffset) * info->m_dIntensityScale);
  const short high = RoundToInteger<short>((highIntensity - info->m_dIntensityOffset) * info->m_dIntensityScale);
  const int n = image->GetNumberOfPixels();
  // Raw buffer on purpose: one pass without the virtual accessor per voxel.
  short* p = image->GetImageData();
  for (int i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], low), high);
  return true;
}

bool RelabelLeftAtrium(kivImageDataT<short>* labels) {
  const int n = labels->GetNumberOfPixels();
  // Raw buffer on purpose: one pass without the virtual accessor per voxel.
  short* p = labels->GetImageData();
  for (int i = 0; i < n; ++i) {
    const short v = p[i];
    if (v == 421 || v == 760 || v == 770 || v == 780 || v == 790) p[i] = 420;
  }
  return true;
}

bool KeepWholeHeartLabels(kivImageDataT<short>* labels) {
  return ZeroUnless(labels, [](short v) {
    return InRange(v, 200, 217) || v == 420 || v == 500 || v == 550 || v == 600 || v == 820 ||
           v == 850;
  });
}

bool RelabelWholeHeart(kivImageDataT<short>* labels) {
  return Replace(labels, 820, 825, 820) && Replace(labels, 850, 855, 850) &&
         Replace(labels, 200, 217, 205) && KeepWholeHeartLabels(labels);
}

bool RelabelWholeHeart2(kivImageDataT<short>* labels) {
  const bool merged = Replace(labels, 820, 821, 820) && Replace(labels, 850, 855, 850) &&
                      Replace(labels, 200, 217, 205);
  ZeroUnless(labels, [](short v) {
    return InRange(v, 200, 217) || v == 420 || v == 500 || v == 550 || v == 600 || v == 820 ||
           v == 822 || v == 850;
  });
  return merged;
}

bool ResampleAtlasesToTarget(int n, const kivImageDataT<short>* target,
                             kivImageDataT<short>* images, kivImageDataT<short>* labels,
                             const std::vector<char>* keepImages, const std::vector<char>* keepLabels,
                             std::vector<char>* movedLabels) {
  const kivImageInfo* grid = target->GetInfo();
  // One atlas per worker, at most kMaxResamplers at once since each holds a second copy of its
  // volume; the warnings come out in atlas order afterwards.
  std::vector<kivMessageCapture> messages(std::max(n, 0));
  std::unique_ptr<bool[]> resampled(new bool[std::max(n, 1)]());
  if (movedLabels != nullptr) movedLabels->assign(std::max(n, 0), 0);
  ParallelForUpTo(kMaxResamplers, n, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) {
      SetThreadMessageCapture(&messages[a]);
      bool ok = true;
      const bool moveImage = !(keepImages != nullptr && (*keepImages)[a]) && !IsOnTargetWorldGrid(target, images[a]);
      const bool moveLabels = !(keepLabels != nullptr && (*keepLabels)[a]) && !IsOnTargetWorldGrid(target, labels[a]);
      if (moveImage) {
        kivImageModelingLinearT<short, float> linear;
        linear.SetImage(&images[a]);
        ok = linear.ResampleIntoGeometry(grid) && ok;
      }
      // Nearest voxel: a label is never blended into a value no atlas carries.
      if (moveLabels) {
        if (movedLabels != nullptr) (*movedLabels)[a] = 1;
        kivImageModelingBaseT<short, float> nearest;
        nearest.SetImage(&labels[a]);
        ok = nearest.ResampleIntoGeometry(grid) && ok;
      }
      if (moveImage || moveLabels)
        PrintWarning("atlas ", a + 1, " resampled onto the target's grid in world coordinates (",
                     moveImage && moveLabels ? "intensity and label images" : (moveImage ? "intensity image" : "label image"),
                     " on another grid)");
      resampled[a] = ok;
      SetThreadMessageCapture(nullptr);
    }
  });
  bool ok = true;
  for (int a = 0; a < n; ++a) {
    ReplayMessageCapture(messages[a]);
    ok = resampled[a] && ok;
  }
  return ok;
}
