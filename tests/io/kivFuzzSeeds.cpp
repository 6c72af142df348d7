// Writes the seed corpus of the reader fuzz targets: small valid files of every readable kind,
// one folder per target (nifti, gipl, analyze, conversion). Usage: kiv_io_fuzz_seeds <folder>

#include <cstdint>
#include <filesystem>
#include <string>

#include "image/kivImageDataT.h"
#include "io/kivGiplImageIO.h"
#include "io/kivNiftiImageIO.h"
#include "io/kivVoxelConversion.h"
#include "kivIoTestVolumes.h"
#include "support/kivImageFileFixtures.h"
#include "util/kivMessage.h"

// Short volumes go through the project's own writers, while the other voxel types and byte orders
// are assembled from header fields and raw bytes. The first failed write makes ok false, and the
// && chains then skip the writes that follow.
int main(int argc, char** argv) {
  if (argc != 2) {
    PrintError("usage: kiv_io_fuzz_seeds <folder>");
    return 1;
  }
  SetVerbosity(0);
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  std::error_code ec;
  // Empties the target first, so no seed of an earlier run stays in the corpus. Everything in the
  // named folder is deleted, so it must hold nothing else; a folder that does not exist yet is no
  // error here.
  fs::remove_all(root, ec);
  for (const char* sub : {"nifti", "gipl", "analyze", "conversion"}) fs::create_directories(root / sub);
  const std::string nifti = (root / "nifti").string() + "/";
  const std::string gipl = (root / "gipl").string() + "/";
  const std::string analyze = (root / "analyze").string() + "/";

  auto oblique = kiviotest::MakeObliqueVolume<short>();
  // Voxel i is -7 + 3 * i, so the 24 voxels run from -7 to 62.
  auto ramp = kivtest::MakeRampVolume<short>(4, 3, 2, 1.f, short(-7), short(3));
  bool ok = WriteNiftiImage(oblique.get(), 15, nifti + "oblique.nii") &&
            WriteNiftiImage(oblique.get(), 15, nifti + "oblique.nii.gz") &&
            WriteNiftiImage(ramp.get(), 16, nifti + "ramp.nii") &&
            WriteGiplImage(oblique.get(), 15, gipl + "oblique.gipl") &&
            WriteGiplImage(ramp.get(), 16, gipl + "ramp.gipl");

  kivtest::GiplFields little;
  little.dims[0] = 3;
  little.dims[1] = 2;
  // 3 x 2 x 1 shorts, with the header and the voxels both little-endian; the two false arguments
  // must agree.
  ok = ok && kivtest::WriteBinaryFile(gipl + "little.gipl",
                                      kivtest::BuildGiplFile(little, false, kivtest::ShortsToBytes({1, 2, 3, 4, 5, 6}, false), 1));

  // Every other voxel type, with scaling: the conversion paths of both readers.
  struct TypeSeed {
    const char* name;
    short datatype;
    // 0 means that no GIPL file is written for this type, as for the two 64-bit integers.
    unsigned short giplCode;
    std::string element;  // one element, repeated
    kivStoredType stored;
  };
  // Copies the value's bytes in host order. The argument's type sets the length, which is why the
  // table casts: uint8_t(200) gives one byte where a plain 200 would give the size of an int.
  auto bytesOf = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); };
  const TypeSeed types[] = {{"uint8", DT_UINT8, 8, bytesOf(uint8_t(200)), kivStoredType::UInt8},
                            {"int8", DT_INT8, 7, bytesOf(int8_t(-5)), kivStoredType::Int8},
                            {"uint32", DT_UINT32, 31, bytesOf(uint32_t(70000)), kivStoredType::UInt32},
                            {"int32", DT_INT32, 32, bytesOf(int32_t(-40000)), kivStoredType::Int32},
                            {"int64", DT_INT64, 0, bytesOf(int64_t(3)), kivStoredType::Int64},
                            {"uint64", DT_UINT64, 0, bytesOf(uint64_t(1) << 40), kivStoredType::UInt64},
                            {"float32", DT_FLOAT32, 64, bytesOf(0.25f), kivStoredType::Float32},
                            {"float64", DT_FLOAT64, 65, bytesOf(-1e6), kivStoredType::Float64}};
  for (const TypeSeed& t : types) {
    nifti_1_header hdr = kiviotest::MakeNiftiHeader(3, 2, 1);
    hdr.datatype = t.datatype;
    // Has to match datatype: a float64 element of 8 bytes gives 64 bits.
    hdr.bitpix = static_cast<short>(8 * t.element.size());
    // A stored v stands for 0.5 * v - 3, so the uint32 seed's 70000 means 34997, still beyond a
    // short.
    hdr.scl_slope = 0.5f;
    hdr.scl_inter = -3.f;
    std::string elements;
    for (int i = 0; i < 6; ++i) elements += t.element;
    ok = ok && kivtest::WriteBinaryFile(nifti + t.name + ".nii", kiviotest::NiftiFileBytes(hdr, elements));
    if (t.giplCode != 0) {
      kivtest::GiplFields f;
      f.dims[0] = 3;
      f.dims[1] = 2;
      f.type = t.giplCode;
      ok = ok && kivtest::WriteBinaryFile(gipl + t.name + ".gipl", kivtest::BuildGiplFile(f, false, elements, 1));
    }
    // Ten bytes come before the voxels: the stored kind, a byte of 1, then slope and intercept as
    // 4-byte floats. A float64 seed is therefore 10 + 6 * 8 = 58 bytes long.
    const std::string prefix = std::string(1, static_cast<char>(t.stored)) + std::string(1, '\1') + bytesOf(0.5f) +
                               bytesOf(-3.f);
    ok = ok && kivtest::WriteBinaryFile((root / "conversion").string() + "/" + t.name + ".bin", prefix + elements);
  }

  // Analyze seeds are the header followed directly by the voxels, as the target splits them.
  kivtest::AnalyzeFields pair;
  // Entry 0 is the number of dimensions; 4 * 3 * 2 gives the 24 voxels filled in below.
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
