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

// Axis-aligned box that starts inside out, so the first Add() sets both bounds. A box without
// points overlaps nothing. The fourth component of a point is ignored.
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
  // Bits 0, 1 and 2 of corner choose the high side of x, y and z: corner 5 is high in x and z, low
  // in y. All eight are needed because a rotated image can have its world extremes at any of them.
  for (int corner = 0; corner < 8; ++corner) {
    // An axis of 64 voxels runs from -0.5 to 63.5.
    float p[4] = {corner & 1 ? n[0] - 0.5f : -0.5f, corner & 2 ? n[1] - 0.5f : -0.5f,
                  corner & 4 ? n[2] - 0.5f : -0.5f, 0.f};
    image->ImageToWorld(p);
    box.Add(p);
  }
  return box;
}

// Boxes that only touch count as overlapping. For rotated images the boxes are larger than the
// volumes, so a pass does not prove that the voxels themselves meet.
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
  // The name is read up to the first blank and so keeps its colon, which the key must include:
  // "MemAvailable:". The rest of the line, with or without a unit, is dropped by getline.
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key) return value * 1024.0;
  }
  return -1;
}

// Version 1 writes "no limit" as a number near 2^63.
constexpr double kNoGroupLimit = 1e18;

// One "key value" entry of a control group's memory.stat; 0 when absent.
double GroupStat(const std::string& folder, const std::string& key) {
  std::ifstream in(folder + "/memory.stat");
  std::string name;
  double value = 0;
  while (in >> name >> value)
    if (name == key) return value;
  return 0;
}

// limit - usage of one control group folder, from the named files; < 0 when it sets no limit. The
// usage counts the page cache, whose inactive file pages the kernel reclaims before it fails.
double GroupRoomBytes(const std::string& folder, const char* limitFile, const char* usageFile,
                      const char* inactiveKey) {
  std::ifstream in(folder + "/" + limitFile);
  std::string word;
  if (!(in >> word) || word == "max") return -1;
  const double limit = std::atof(word.c_str());
  if (!(limit > 0) || limit >= kNoGroupLimit) return -1;
  std::ifstream used(folder + "/" + usageFile);
  double usage = 0;
  used >> usage;
  usage = std::max(usage - GroupStat(folder, inactiveKey), 0.0);
  return std::max(limit - usage, 0.0);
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

// The four lists run in parallel: entry a of each belongs to the same atlas, and each must hold at
// least nAtlas entries.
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
  return UniteLabelLists(lists);
}

std::vector<short> UniteLabelLists(const std::vector<std::vector<short>>& lists) {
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
    // Raw buffers on purpose: one pass over the atlases per voxel, stopping at the first disagreement,
    // after a test of the whole run where the atlases mostly agree.
    for (int i = begin; i < end; ++i) {
      if (i + kAgreementRun <= end && AtlasesAgreeOnRun(data.data(), nAtlas, i)) {
        i += kAgreementRun - 1;
        continue;
      }
      for (int a = 1; a < nAtlas; ++a)
        if (data[a][i] != data[0][i]) {
          ++undecided;
          break;
        }
    }
    counts[begin / kGrain] = undecided;
  });
  std::size_t undecided = 0;
  for (std::size_t c : counts) undecided += c;
  return undecided;
}

double EstimateFusionBytes(std::size_t nVoxels, std::size_t nUndecided, int nAtlas, std::size_t nLabels,
                           bool savePosteriors, double extraBytesPerVoxel) {
  const double perVoxel = nLabels * 2.0 + nAtlas * 4.0 + 16.0 + (savePosteriors ? 8.0 : 0.0) + extraBytesPerVoxel;
  return perVoxel * static_cast<double>(nVoxels) + 4.0 * static_cast<double>(nLabels) * static_cast<double>(nUndecided);
}

double CgroupAvailableBytes(const std::string& cgroupFile, const std::string& root) {
  std::ifstream in(cgroupFile);
  std::string line;
  double room = -1;
  auto take = [&room](double r) {
    if (r >= 0) room = room < 0 ? r : std::min(room, r);
  };
  while (std::getline(in, line)) {
    // "id:controllers:path": version 2 is "0::path"; version 1 names "memory" among its controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers == ",,";
    const bool v1 = controllers.find(",memory,") != std::string::npos;
    if (!v1 && !v2) continue;
    const std::string mount = v1 ? root + "/memory" : root;
    // The group and each group above it may set a limit; a folder not visible here is skipped.
    for (;;) {
      const std::string folder = mount + (path == "/" ? "" : path);
      take(v1 ? GroupRoomBytes(folder, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")
              : GroupRoomBytes(folder, "memory.max", "memory.current", "inactive_file"));
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return room;
}

double MultiScaleBytesPerVoxel(int nAtlas, float atlasRatio, int scaleLevels) {
  const int voting = atlasRatio < 1.f ? std::min(nAtlas, static_cast<int>(std::ceil(atlasRatio * nAtlas)) + 1) : nAtlas;
  return 2.0 * std::max(scaleLevels - 1, 0) * (voting + 1) + 4.0;
}

double AvailableMemoryBytes() {
  double available = std::numeric_limits<double>::max();
  const double free = MemInfoBytes("MemAvailable:");
  if (free > 0) available = free;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    available = std::min(available, static_cast<double>(limit.rlim_cur));
  const double group = CgroupAvailableBytes("/proc/self/cgroup", "/sys/fs/cgroup");
  if (group >= 0) available = std::min(available, group);
  return available;
}

bool CheckFusionFitsMemory(std::size_t nVoxels, std::size_t nUndecided, int nAtlas, std::size_t nLabels,
                           bool savePosteriors, double available, double extraBytesPerVoxel) {
  const double needed = EstimateFusionBytes(nVoxels, nUndecided, nAtlas, nLabels, savePosteriors, extraBytesPerVoxel);
  {
    // The estimate alone: the room available changes from moment to moment.
    std::ostringstream text;
    text.precision(3);
    text << needed / 1e9;
    PrintDebug("memory estimate: ", text.str(), " GB");
  }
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
