/*
 * Reads an Analyze pair into a 16-bit volume, starting from either file name, since both names are
 * rebuilt from the common stem. ReadAnalyzeHeader checks and decodes the header into a
 * kivImageInfo. ReadAnalyzeImage calls it first, passes the result to the image and, when voxels
 * are wanted, checks the length of the ".img" file, sizes the volume, reads the voxels in one
 * block, swaps their bytes where the machine needs it and turns the rows over. The header reader
 * knows more datatypes than the voxel reader, which goes on only with type codes 15 and 16.
 */
#include "io/kivAnalyzeImageIO.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivByteOrder.h"
#include "io/kivFileNameUtils.h"
#include "io/kivVoxelConversion.h"
#include "util/kivMessage.h"

namespace {

constexpr int kHeaderSize = 348;
constexpr int kOffsetDim = 40;
constexpr int kOffsetDatatype = 70;
constexpr int kOffsetPixdim = 76;

// Closes the file on every early return; unique_ptr does not call it for a null pointer, so a
// failed fopen needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Every field of the header is big-endian.
template <typename V>
V GetBigEndian(const unsigned char* header, int offset) {
  // Copied bytewise because a position inside the byte buffer need not be aligned for V.
  V v;
  std::memcpy(&v, header + offset, sizeof(V));
  if (IsLittleEndianMachine()) SwapBytes(&v, sizeof(V));
  return v;
}

// Analyze datatype to type code; 0 for datatypes this reader does not know.
unsigned short TypeCodeForDatatype(int datatype) {
  switch (datatype) {
    case 1: return 1;
    case 2: return 8;
    case 4: return 15;
    case 8: return 32;
    case 16: return 64;
    case 64: return 65;
    case 256: return 7;
    case 512: return 16;
    case 768: return 31;
    default: return 0;
  }
}

// Bytes the ".img" file must hold for count voxels of a type code the header gave.
double ImageBytesFor(unsigned short code, double count) {
  // Ten binary voxels need ceil(1.25) = 2 bytes.
  return code == kivImageInfo::kTypeBinary ? std::ceil(count / 8) : BytesPerVoxelOfCode(code) * count;
}

long long FileSizeOf(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(f);
  // Back to the start, where ReadAnalyzeImage begins reading voxels straight after this check.
  std::rewind(f);
  return size < 0 ? -1 : static_cast<long long>(size);
}

// Rows are stored bottom-up relative to the grid: exchange y and n_1 - 1 - y everywhere.
void FlipRowsInY(short* data, const int size[4]) {
  const int nx = size[0], ny = size[1];
  const int frames = size[2] * size[3];
  // Raw buffer on purpose: whole rows are exchanged, range given by the sizes.
  for (int f = 0; f < frames; ++f) {
    short* slice = data + static_cast<size_t>(f) * nx * ny;
    // Stopping at half the rows keeps a pair from being exchanged twice: with ny = 5, rows 0 and 4
    // and rows 1 and 3 change places and row 2 stays.
    for (int y = 0; y < ny / 2; ++y) {
      short* a = slice + static_cast<size_t>(y) * nx;
      short* b = slice + static_cast<size_t>(ny - 1 - y) * nx;
      for (int x = 0; x < nx; ++x) {
        const short t = a[x];
        a[x] = b[x];
        b[x] = t;
      }
    }
  }
}

}  // namespace

bool ReadAnalyzeHeader(std::string name, kivImageInfo* info) {
  if (info == nullptr) return PrintError("image info is null for ", name);
  const std::string hdrName = GetFileNameWithoutExtension(name) + ".hdr";
  unsigned char header[kHeaderSize];
  {
    FilePtr f(std::fopen(hdrName.c_str(), "rb"));
    if (!f) return PrintError("couldn't open ", hdrName, " for read ");
    if (std::fread(header, 1, kHeaderSize, f.get()) != static_cast<size_t>(kHeaderSize))
      return PrintError("couldn't read the ", kHeaderSize, "-byte header of ", hdrName);
  }

  // The header opens with its own size. On a little-endian machine a big-endian 348 (bytes 00 00
  // 01 5C) is read as 0x5C010000 and matches only after the swap, so a little-endian header is
  // refused here.
  uint32_t asRead;
  std::memcpy(&asRead, header, 4);
  uint32_t swapped = asRead;
  SwapBytes4(&swapped);
  if (swapped != static_cast<uint32_t>(kHeaderSize))
    return PrintError("magic number didn't match ANALYZE image (", asRead, ", ", swapped, ")");

  int size[4];
  float spacing[4];
  // Kept in double, as four sizes of up to 32767 can multiply far beyond an int.
  double count = 1;
  for (int i = 0; i < 4; ++i) {
    // Entry 0 of both arrays is skipped, hence i + 1: the sizes lie at bytes 42 to 49 and the
    // spacings at 80 to 95.
    const int d = GetBigEndian<int16_t>(header, kOffsetDim + 2 * (i + 1));
    size[i] = d < 1 ? 1 : d;
    const float s = GetBigEndian<float>(header, kOffsetPixdim + 4 * (i + 1));
    // Tested before the default below, because NaN compares false with s <= 0 and would be kept as
    // a spacing.
    if (!std::isfinite(s)) return PrintError("Open Image:", name, " failed: spacing ", i, " in the Analyze header is not finite");
    spacing[i] = s <= 0.f ? 1.f : s;
    count *= size[i];
  }
  if (count > INT_MAX)
    return PrintError("Open Image:", name, " failed: ", count, " voxels exceed the supported maximum of ", INT_MAX);
  const int k = size[3] > 1 ? 4 : (size[2] > 1 ? 3 : 2);

  const unsigned short code = TypeCodeForDatatype(GetBigEndian<int16_t>(header, kOffsetDatatype));
  if (code == 0) return PrintError("unknown image type from Analyze header ");

  // Assigned only after the last check, so a failed read leaves info as it was, and a successful
  // one keeps nothing from earlier use.
  kivImageInfo fresh;
  *info = fresh;
  info->m_strFileName = name;
  info->m_strFileType = "hdr";
  info->m_usDataType = code;
  info->m_iByteOfType = 2;
  for (int i = 0; i < k; ++i) {
    info->m_fSpacing[i] = spacing[i];
    info->m_iSize[i] = size[i];
  }
  info->UpdateOrientation(1);
  info->m_iDimension = size[3] > 1 ? 4 : 3;
  return true;
}

int ReadAnalyzeImage(std::string name, kivImageDataT<short>* image, bool readData) {
  if (image == nullptr) {
    PrintError("Open Image:", name, " failed: no volume to read into");
    return -1;
  }
  kivImageInfo info;
  if (!ReadAnalyzeHeader(name, &info)) return -1;
  const unsigned short code = info.m_usDataType;
  image->SetDataType(static_cast<short>(code));
  // Worked out again because m_iDimension is 3 even for a single slice, where k is 2.
  const int k = info.m_iSize[3] > 1 ? 4 : (info.m_iSize[2] > 1 ? 3 : 2);
  const double count = static_cast<double>(info.m_iSize[0]) * info.m_iSize[1] * info.m_iSize[2] * info.m_iSize[3];
  const std::string stem = GetFileNameWithoutExtension(name);
  image->AlignImageInfoTo(&info, 0);
  if (!readData) return 1;

  // The pair must hold every voxel the header promises before the volume is sized for them.
  const std::string imgName = stem + ".img";
  FilePtr img(std::fopen(imgName.c_str(), "rb"));
  if (!img) {
    PrintError("couldn't open ", imgName, " for read ");
    return -1;
  }
  // A size of -1 from FileSizeOf also fails this test. Extra bytes after the voxels are accepted.
  if (static_cast<double>(FileSizeOf(img.get())) < ImageBytesFor(code, count)) {
    PrintError("Open Image:", name, " failed because ", imgName, " holds fewer voxels than its header says");
    return -1;
  }
  if (!image->NewImage(k, info.m_iSize, info.m_fSpacing, &info)) return -1;

  if (code == 1) {
    PrintError("open image:", name, " failed because un-recognized data type !");
    return -1;
  }
  // The fread below fills the short buffer directly, without conversion, so a type such as 64
  // (float) passes the header reader but stops here.
  if (code != 15 && code != 16) {
    PrintError("Open Image:", name,
               " failed because unmatched data type from image file and the template reader !");
    return -1;
  }
  short* data = image->GetImageData();
  const size_t n = static_cast<size_t>(count);
  if (std::fread(data, sizeof(short), n, img.get()) != n) {
    PrintError("Open Image:", name, " failed because ", imgName, " holds fewer voxels than its header says");
    return -1;
  }
  if (IsLittleEndianMachine()) {
    // Raw buffer on purpose: one pass over the voxels just read, in file order.
    for (size_t i = 0; i < n; ++i) SwapBytes2(data + i);
  }
  FlipRowsInY(data, info.m_iSize);
  return 0;
}
