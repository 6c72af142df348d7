/*
 * Measures how fast volumes of short voxels are written to and read back from disk, on a synthetic
 * phantom and, when an environment variable names a data folder, on a real CT scan. The phantom
 * cases take the grid size from their first three arguments and build the volume before the timed
 * loop. They share the scratch path scheme, named after the process id, and remove their file
 * after timing.
 */
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/kivFileNameUtils.h"
#include "io/kivImageFileIO.h"
#include "support/kivPhantomFixtures.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// Scratch file of this process for one extension.
std::string ScratchFile(const std::string& ext) { return "/tmp/kiv_bench_io_" + std::to_string(getpid()) + ext; }

// Indexed by range(3), so the order must agree with the fourth number in the Args lists below: 0
// is .nii, 1 is .nii.gz, 2 is .gipl.
const char* const kExtensions[] = {".nii", ".nii.gz", ".gipl"};

// Writing the phantom's intensity volume; range(3) picks the extension.
void BM_SaveImageFile(benchmark::State& state) {
  kivVerbosityGuard quiet(0);
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  const std::string path = ScratchFile(kExtensions[state.range(3)]);
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  for (auto _ : state) benchmark::DoNotOptimize(SaveImageFile(phantom.intensity.get(), path));
  std::remove(path.c_str());
  state.SetLabel(kExtensions[state.range(3)]);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_SaveImageFile)->Args({256, 256, 160, 0})->Args({256, 256, 160, 1})->Args({256, 256, 160, 2})
    ->Unit(benchmark::kMillisecond);

// Reading it back.
void BM_OpenImageFile(benchmark::State& state) {
  kivVerbosityGuard quiet(0);
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  const std::string path = ScratchFile(kExtensions[state.range(3)]);
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  // The file is written once, untimed, because the loop only reads; without it there is nothing to
  // measure, so the case ends as an error.
  if (!SaveImageFile(phantom.intensity.get(), path)) {
    state.SkipWithError("cannot write the scratch file");
    return;
  }
  // One image object receives every read, so iterations after the first start from an image that
  // has already been filled.
  kivImageDataT<short> image;
  for (auto _ : state) benchmark::DoNotOptimize(OpenImageFile(&image, path));
  std::remove(path.c_str());
  state.SetLabel(kExtensions[state.range(3)]);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_OpenImageFile)->Args({256, 256, 160, 0})->Args({256, 256, 160, 1})->Args({256, 256, 160, 2})
    ->Unit(benchmark::kMillisecond);

// Writing .nii.gz at a thread count: range(3) 0 is the CT-like intensity volume, 1 its labels;
// range(4) the threads (0: all hardware threads). The file's bytes are the same at every count.
void BM_SaveGzipNifti(benchmark::State& state) {
  kivVerbosityGuard quiet(0);
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  const bool labels = state.range(3) == 1;
  const int threads = static_cast<int>(state.range(4));
  const std::string path = ScratchFile(".nii.gz");
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  const kivImageDataT<short>* volume = labels ? phantom.labels.get() : phantom.intensity.get();
  // The count is put back after the loop, so benchmarks that run later in this process are not
  // left with this case's setting.
  const int saved = GetThreadCount();
  SetThreadCount(threads);
  for (auto _ : state) benchmark::DoNotOptimize(SaveImageFile(volume, path));
  SetThreadCount(saved);
  struct stat st;
  // Taken after the last write and before the file is removed; in units of 10^6 bytes. The counter
  // is left out when stat fails.
  if (stat(path.c_str(), &st) == 0) state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
  std::remove(path.c_str());
  state.SetLabel(std::string(labels ? "labels" : "CT") + ", " +
                 (threads == 0 ? std::to_string(GetHardwareThreadCount()) : std::to_string(threads)) + " threads");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
// The product gives four runs: each volume with one thread and with all hardware threads.
// Wall-clock time is used because the library's default CPU time covers the main thread only and
// would miss work done by others.
BENCHMARK(BM_SaveGzipNifti)->ArgsProduct({{256}, {256}, {160}, {0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A real CT scan from the data folder named by KIV_DATA_DIR (skipped without it).
void BM_OpenRealScan(benchmark::State& state) {
  kivVerbosityGuard quiet(0);
  const char* dir = std::getenv("KIV_DATA_DIR");
  // An unset variable gives an empty path, which then takes the same skip as a missing file.
  const std::string path = dir ? std::string(dir) + "/openkbp-registered/pt4/target_ct.nii.gz" : "";
  if (path.empty() || !FileExists(path)) {
    state.SkipWithError("set KIV_DATA_DIR to the shared data folder");
    return;
  }
  kivImageDataT<short> image;
  for (auto _ : state) benchmark::DoNotOptimize(OpenImageFile(&image, path));
  // The voxel count is known only once the scan has been read, so it is taken from the image after
  // the loop.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(image.GetNumberOfPixels()));
}
BENCHMARK(BM_OpenRealScan)->Unit(benchmark::kMillisecond);

}  // namespace
