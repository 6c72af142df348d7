// Writes the seed corpus of the reader fuzz targets: small valid files of every readable kind,
// one folder per target (nifti, gipl, analyze). Usage: kiv_io_fuzz_seeds <folder>

#include <filesystem>
#include <string>

#include "image/kivImageDataT.h"
#include "io/kivGiplImageIO.h"
#include "io/kivNiftiImageIO.h"
#include "kivIoTestVolumes.h"
#include "support/kivImageFileFixtures.h"
#include "util/kivMessage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    PrintError("usage: kiv_io_fuzz_seeds <folder>");
    return 1;
  }
  SetVerbosity(0);
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const char* sub : {"nifti", "gipl", "analyze"}) fs::create_directories(root / sub);
  const std::string nifti = (root / "nifti").string() + "/";
  const std::string gipl = (root / "gipl").string() + "/";
  const std::string analyze = (root / "analyze").string() + "/";

  auto oblique = kiviotest::MakeObliqueVolume<short>();
  auto ramp = kivtest::MakeRampVolume<short>(4, 3, 2, 1.f, short(-7), short(3));
  bool ok = WriteNiftiImage(oblique.get(), 15, nifti + "oblique.nii") &&
            WriteNiftiImage(oblique.get(), 15, nifti + "oblique.nii.gz") &&
            WriteNiftiImage(ramp.get(), 16, nifti + "ramp.nii") &&
            WriteGiplImage(oblique.get(), 15, gipl + "oblique.gipl") &&
            WriteGiplImage(ramp.get(), 16, gipl + "ramp.gipl");

  kivtest::GiplFields little;
  little.dims[0] = 3;
  little.dims[1] = 2;
  ok = ok && kivtest::WriteBinaryFile(gipl + "little.gipl",
                                      kivtest::BuildGiplFile(little, false, kivtest::ShortsToBytes({1, 2, 3, 4, 5, 6}, false), 1));

  // Analyze seeds are the header followed directly by the voxels, as the target splits them.
  kivtest::AnalyzeFields pair;
  const short dims[8] = {3, 4, 3, 2, 1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) pair.dims[i] = dims[i];
  pair.pixdim[1] = pair.pixdim[2] = 1.5f;
  pair.pixdim[3] = 3.f;
  std::vector<short> values(24);
  for (int i = 0; i < 24; ++i) values[i] = static_cast<short>(i * 11 - 100);
  ok = ok && kivtest::WriteBinaryFile(analyze + "pair.bin", kivtest::BuildAnalyzeHeader(pair, true) +
                                                                kivtest::ShortsToBytes(values, true));
  if (!ok) return PrintError("writing the seed corpus in ", root.string(), " failed") ? 0 : 1;
  return 0;
}
