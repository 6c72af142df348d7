#include "app/kivRunInputChecks.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "app/FusionRunSettings.h"
#include "fusion/kivLabelImageUtils.h"
#include "image/kivImageDataT.h"
#include "io/kivAtomicFileWrite.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// More distinct labels than this look like intensities: the two lists were probably swapped.
constexpr std::size_t kLabelsLikeIntensities = 255;

struct Box {
  float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::max()};
  float hi[3] = {-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                 -std::numeric_limits<float>::max()};
  void Add(const float p[4]) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
};

// World box of the image's voxels, corners at half a voxel beyond the outer voxel centres.
Box WorldBox(const kivImageDataT<short>* image) {
  int n[4];
  image->GetImageSize(n[0], n[1], n[2], n[3]);
  Box box;
  for (int corner = 0; corner < 8; ++corner) {
    float p[4] = {corner & 1 ? n[0] - 0.5f : -0.5f, corner & 2 ? n[1] - 0.5f : -0.5f,
                  corner & 4 ? n[2] - 0.5f : -0.5f, 0.f};
    image->ImageToWorld(p);
    box.Add(p);
  }
  return box;
}

bool Overlap(const Box& a, const Box& b) {
  for (int k = 0; k < 3; ++k)
    if (a.hi[k] < b.lo[k] || b.hi[k] < a.lo[k]) return false;
  return true;
}

bool CheckOneAtlas(const kivImageDataT<short>* target, const Box& targetBox, const kivImageDataT<short>* atlas,
                   const kivAtlasListEntry& entry) {
  const int nVolumes = atlas->GetInfo()->m_iSize[3];
  if (nVolumes > 1 && target->GetInfo()->m_iSize[3] == 1)
    return PrintError("atlas ", entry.name, " (list line ", entry.line, ") holds ", nVolumes,
                      " volumes (4-D), the target one: each atlas must be a single 3-D volume");
  if (atlas->GetDimension() < target->GetDimension())
    return PrintError("atlas ", entry.name, " (list line ", entry.line, ") has ", atlas->GetDimension(),
                      " dimensions, fewer than the target's ", target->GetDimension());
  if (!Overlap(targetBox, WorldBox(atlas)))
    return PrintError("atlas ", entry.name, " (list line ", entry.line,
                      ") does not overlap the target's world extent at all");
  return true;
}

// Reads one "key value unit" line of /proc/meminfo, in bytes; < 0 when absent.
double MemInfoBytes(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  double value = 0;
  std::string unit;
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key) return value * 1024.0;
  }
  return -1;
}

double CgroupLimitBytes() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string word;
  if (!(in >> word) || word == "max") return -1;
  std::ifstream used("/sys/fs/cgroup/memory.current");
  double current = 0;
  used >> current;
  return std::atof(word.c_str()) - current;
}

}  // namespace

bool CheckOutputsAreNotInputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  struct Known {
    const std::string* name;
    bool exists;
    kivFileIdentity id;
    std::string path;
  };
  const auto know = [](const std::string& name) {
    Known k{&name, false, {}, ResolvedFilePath(name)};
    k.exists = GetFileIdentity(name, &k.id);
    return k;
  };
  std::vector<Known> known;
  for (const std::string& in : inputs)
    if (!in.empty()) known.push_back(know(in));
  for (const std::string& out : outputs) {
    const Known o = know(out);
    for (const Known& input : known)
      if (o.exists && input.exists ? o.id == input.id : o.path == input.path)
        return PrintError("output ", out, " is the input ", *input.name, ": choose another output prefix");
  }
  return true;
}

bool CheckPictureIsNoOutput(const std::string& picture, const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs)
    if (IsSameFile(picture, out))
      return PrintError("picture ", picture, " is the output ", out, ": choose another picture name");
  return true;
}

bool CheckTargetIsOneVolume(const kivImageDataT<short>* target, const std::string& name) {
  const int* n = target->GetInfo()->m_iSize;
  if (n[3] <= 1) return true;
  return PrintError("target image ", name, " holds ", n[3], " volumes (", n[0], " x ", n[1], " x ", n[2], " x ", n[3],
                    "): the fusion takes one 3-D volume; split the volumes and fuse each on its own");
}

bool CheckSettingsFitTarget(const FusionRunSettings& s, const kivImageDataT<short>* target) {
  int n[4];
  target->GetImageSize(n[0], n[1], n[2], n[3]);
  float spacing[4];
  target->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  const int largest = std::max({n[0], n[1], n[2]});
  // A window of radius r spans 2r + 1 voxels; wider than the image it only adds work (and memory).
  const int maxRadius = (largest - 1) / 2;
  if (s.bRadiiGiven && (s.iPatchRadius > maxRadius || s.iSearchRadius > maxRadius))
    return PrintError("patch radius ", s.iPatchRadius, " and search radius ", s.iSearchRadius,
                      " voxels: a window must fit inside the target (", n[0], " x ", n[1], " x ", n[2],
                      " voxels), so at most ", maxRadius);
  float extent = 0.f;
  for (int k = 0; k < 3; ++k) extent = std::max(extent, n[k] * spacing[k]);
  const struct { const char* option; float mm; bool given; } bands[] = {
      {"-diglb", s.fDilateGlobal, s.bDilateGlobalGiven}, {"-diloc", s.fDilateLocal, s.bDilateLocalGiven}};
  for (const auto& band : bands)
    if (band.given && band.mm > extent)
      return PrintError("option ", band.option, " ", band.mm, ": the band is wider than the target (", extent,
                        " mm), so at most ", extent, " mm");
  return true;
}

bool CheckAtlasesCoverTarget(int nAtlas, const kivImageDataT<short>* target, const kivImageDataT<short>* images,
                             const kivImageDataT<short>* labels, const std::vector<kivAtlasListEntry>& imageNames,
                             const std::vector<kivAtlasListEntry>& labelNames) {
  const Box targetBox = WorldBox(target);
  for (int a = 0; a < nAtlas; ++a)
    if (!CheckOneAtlas(target, targetBox, &images[a], imageNames[a]) ||
        !CheckOneAtlas(target, targetBox, &labels[a], labelNames[a]))
      return false;
  return true;
}

std::vector<short> CollectAtlasLabels(int nAtlas, const kivImageDataT<short>* labels) {
  std::vector<std::vector<short>> lists(std::max(nAtlas, 0));
  ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) GetLabelList(&labels[a], lists[a]);
  });
  std::set<short> all;
  for (const std::vector<short>& list : lists) all.insert(list.begin(), list.end());
  return std::vector<short>(all.begin(), all.end());
}

std::size_t CountUndecidedVoxels(int nAtlas, const kivImageDataT<short>* labels) {
  if (nAtlas < 1) return 0;
  const int n = labels[0].GetNumberOfPixels();
  std::vector<const short*> data(nAtlas);
  for (int a = 0; a < nAtlas; ++a) {
    if (labels[a].GetNumberOfPixels() != n) return static_cast<std::size_t>(std::max(n, 0));
    data[a] = labels[a].GetImageData();
  }
  // Counted per fixed chunk and summed: the same whole number for any thread count.
  constexpr int kGrain = 1 << 16;
  std::vector<std::size_t> counts(n > 0 ? (n + kGrain - 1) / kGrain : 0, 0);
  ParallelFor(n, kGrain, [&](int begin, int end, int) {
    std::size_t undecided = 0;
    // Raw buffers on purpose: one pass over the atlases per voxel, stopping at the first disagreement.
    for (int i = begin; i < end; ++i)
      for (int a = 1; a < nAtlas; ++a)
        if (data[a][i] != data[0][i]) {
          ++undecided;
          break;
        }
    counts[begin / kGrain] = undecided;
  });
  std::size_t undecided = 0;
  for (std::size_t c : counts) undecided += c;
  return undecided;
}

double EstimateFusionBytes(std::size_t nVoxels, std::size_t nUndecided, int nAtlas, std::size_t nLabels,
                           bool savePosteriors) {
  const double perVoxel = nLabels * 2.0 + nAtlas * 4.0 + 16.0 + (savePosteriors ? 8.0 : 0.0);
  return perVoxel * static_cast<double>(nVoxels) + 4.0 * static_cast<double>(nLabels) * static_cast<double>(nUndecided);
}

double AvailableMemoryBytes() {
  double available = std::numeric_limits<double>::max();
  const double free = MemInfoBytes("MemAvailable:");
  if (free > 0) available = free;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    available = std::min(available, static_cast<double>(limit.rlim_cur));
  const double group = CgroupLimitBytes();
  if (group > 0) available = std::min(available, group);
  return available;
}

bool CheckFusionFitsMemory(std::size_t nVoxels, std::size_t nUndecided, int nAtlas, std::size_t nLabels,
                           bool savePosteriors, double available) {
  const double needed = EstimateFusionBytes(nVoxels, nUndecided, nAtlas, nLabels, savePosteriors);
  if (needed <= available) {
    if (nLabels > kLabelsLikeIntensities)
      PrintWarning("the atlas label images hold ", nLabels, " distinct labels: were the two lists swapped?");
    return true;
  }
  std::ostringstream text;
  text.precision(3);
  text << needed / 1e9 << " GB needed, " << available / 1e9 << " GB available";
  return PrintError("the fusion of ", nLabels, " labels over ", nAtlas, " atlases cannot fit in memory (", text.str(),
                    ")", nLabels > kLabelsLikeIntensities
                             ? ": that many labels look like intensities; were the image and label lists swapped?"
                             : "");
}
