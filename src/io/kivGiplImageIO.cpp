#include "io/kivGiplImageIO.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivAnalyzeImageIO.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivByteOrder.h"
#include "io/kivFileNameUtils.h"
#include "io/kivVoxelConversion.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

constexpr int kHeaderSize = 256;
// Either magic is accepted on reading; FillHeader writes kMagic.
constexpr uint32_t kMagic = 719555000u;
constexpr uint32_t kMagicAlternative = 4026526128u;

// Byte offsets in the header. The four 16-bit sizes have no constant: they start at 0 and end
// where the type begins, 4 * 2 = 8.
constexpr int kOffsetType = 8;
constexpr int kOffsetPixdim = 10;
constexpr int kOffsetMatrix = 106;
constexpr int kOffsetFlags = 186;
constexpr int kOffsetMin = 188;
constexpr int kOffsetMax = 196;
constexpr int kOffsetOrigin = 204;
constexpr int kOffsetUserWord = 244;
constexpr int kOffsetMagic = 252;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The element type stored under a GIPL type code; false for codes the reader does not take.
bool StoredTypeOfCode(unsigned short code, kivStoredType* stored) {
  switch (code) {
    case 7: *stored = kivStoredType::Int8; return true;
    case 8: *stored = kivStoredType::UInt8; return true;
    case 15: *stored = kivStoredType::Int16; return true;
    case 16: *stored = kivStoredType::UInt16; return true;
    case 31: *stored = kivStoredType::UInt32; return true;
    case 32: *stored = kivStoredType::Int32; return true;
    case 64: *stored = kivStoredType::Float32; return true;
    case 65: *stored = kivStoredType::Float64; return true;
    default: return false;
  }
}

// Header fields are read through these so that a swapped file and a native one share one path.
template <typename V>
V Get(const unsigned char* header, int offset, bool swap) {
  // Offsets such as 10 for a float or 204 for a double are not multiples of the type's size, so
  // the bytes are copied out and not read through a cast pointer.
  V v;
  std::memcpy(&v, header + offset, sizeof(V));
  if (swap) SwapBytes(&v, sizeof(V));
  return v;
}

// The number of bytes written follows the deduced type V, which is why callers cast: an int passed
// for a 16-bit field would overwrite the field after it. v is a copy, so swapping it leaves the
// caller's value alone.
template <typename V>
void PutBigEndian(unsigned char* header, int offset, V v) {
  if (IsLittleEndianMachine()) SwapBytes(&v, sizeof(V));
  std::memcpy(header + offset, &v, sizeof(V));
}

// Reads the header and decides the byte order from the magic; false for a short file or a magic
// that matches in neither order (magicAsRead then holds the word as found).
bool ReadHeaderBytes(std::FILE* f, unsigned char header[kHeaderSize], bool& swap, uint32_t& magicAsRead,
                     bool& complete) {
  // Tells a short file apart from a wrong magic, so that the caller can word its message;
  // magicAsRead is not set when the file is short.
  complete = std::fread(header, 1, kHeaderSize, f) == static_cast<size_t>(kHeaderSize);
  if (!complete) return false;
  std::memcpy(&magicAsRead, header + kOffsetMagic, 4);
  if (magicAsRead == kMagic || magicAsRead == kMagicAlternative) {
    swap = false;
    return true;
  }
  uint32_t swapped = magicAsRead;
  SwapBytes4(&swapped);
  swap = true;
  return swapped == kMagic || swapped == kMagicAlternative;
}

// Leaves the position at the end of the file, so the caller has to rewind before reading.
long long FileSizeOf(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(f);
  return size < 0 ? -1 : static_cast<long long>(size);
}

// The type line of the writer and the header report; false for codes without one.
bool ReportDataType(int code, bool headerVariant) {
  if (code == 65) {
    PrintSuccess(headerVariant ? "image data type GIPL_DOUBLE (long double 64bits) "
                               : "image data type GIPL_DOUBLE (long double 64bits)");
    return true;
  }
  const char* name = GetGiplTypeName(code);
  if (name == nullptr) return false;
  PrintSuccess("image data type ", name);
  return true;
}

// The type line, the geometry and the closing line of a header read with report set.
bool ReportHeader(const kivImageInfo& info, bool report) {
  // An unknown type code is noticed here only when the report is printed. ReadGiplImage asks for
  // no report and checks the code itself through StoredTypeOfCode.
  if (!report || GetVerbosity() <= 0) return true;
  if (!ReportDataType(info.m_usDataType, true)) return PrintError("unrecognized data type !");
  PrintProgress(info.GetInfoString());
  PrintSuccess("check header over !");
  return true;
}

// Has to pass before ReadGiplHeader converts anything: a NaN spacing would slip through its s <= 0
// test, and an origin beyond the float range could not be narrowed from double.
bool HeaderGeometryIsFinite(const unsigned char* header, bool swap, const std::string& name) {
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(Get<float>(header, kOffsetPixdim + 4 * i, swap)))
      return PrintError("Open Image:", name, " Failed due to wrong header -- spacing ", i, " is not finite");
    const double o = Get<double>(header, kOffsetOrigin + 8 * i, swap);
    if (!std::isfinite(o) || std::fabs(o) > std::numeric_limits<float>::max())
      return PrintError("Open Image:", name, " Failed due to wrong header -- origin ", i, " is out of range");
  }
  for (int i = 0; i < 12; ++i)
    if (!std::isfinite(Get<float>(header, kOffsetMatrix + 4 * i, swap)))
      return PrintError("Open Image:", name, " Failed due to wrong header -- orientation matrix is not finite");
  return true;
}

// Chooses between three layouts by which of the twelve floats are non-zero. Entries in both the
// first six and e[8] to e[10] mean full matrix rows, entries in the first six alone mean two
// rotation columns, and anything else gives an axis-aligned volume.
void SetOrientationFromHeader(kivImageInfo* info, const float e[12]) {
  bool inPlane = false;
  for (int i = 0; i < 6; ++i) inPlane = inPlane || e[i] != 0.f;
  const bool thirdRow = e[8] != 0.f || e[9] != 0.f || e[10] != 0.f;
  if (inPlane && thirdRow) {
    for (int i = 0; i < 12; ++i) info->m_fImageToWorldMatrix[i] = e[i];
    info->m_fImageToWorldMatrix[12] = 0.f;
    info->m_fImageToWorldMatrix[13] = 0.f;
    info->m_fImageToWorldMatrix[15] = 1.f;
    info->UpdateOrientation(3);
  } else if (inPlane) {
    // Two stored columns of the rotation; the third is their cross product.
    const float a[3] = {e[0], e[1], e[2]};
    const float b[3] = {e[4], e[5], e[6]};
    // The cross product makes the frame right-handed: a = (1,0,0) and b = (0,1,0) give c =
    // (0,0,1).
    const float c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    float* r = info->m_fOrientationRotationMatrix;
    for (int row = 0; row < 3; ++row) {
      // The axes become the columns of a row-major 3x3 matrix, so a lands in r[0], r[3] and r[6],
      // the same places FillHeader collects it from.
      r[3 * row + 0] = a[row];
      r[3 * row + 1] = b[row];
      r[3 * row + 2] = c[row];
    }
    info->UpdateOrientation(2);
  } else {
    info->UpdateOrientation(1);
  }
}

// Big-endian elements of the volume for the given element type.
template <typename TOut, typename T>
bool FillBigEndianElements(const kivImageDataT<T>* image, int count, std::unique_ptr<unsigned char[]>& bytes) {
  // With nothrow a failed allocation gives null, which the caller reports as out of memory,
  // instead of an exception.
  bytes.reset(new (std::nothrow) unsigned char[static_cast<size_t>(count) * sizeof(TOut)]);
  if (!bytes) return false;
  const kivImageInfo* info = image->GetInfo();
  // Slope and intercept go into the conversion of each element, because FillHeader stores neither
  // of them in the header.
  const float a = info->m_fSlope;
  const float b = info->m_fIntercept;
  const bool rescale = IsRescaling(a, b);
  const bool swap = IsLittleEndianMachine();
  PrintDebugProgress("debug: starting check swap ", count);
  // Raw buffer on purpose: skips the virtual accessor per voxel; count is the buffer's length.
  const T* in = image->GetImageData();
  for (int i = 0; i < count; ++i) {
    TOut e = ConvertVoxel<TOut>(in[i], a, b, rescale);
    if (swap) SwapBytes(&e, sizeof(TOut));
    std::memcpy(bytes.get() + static_cast<size_t>(i) * sizeof(TOut), &e, sizeof(TOut));
  }
  return true;
}

void FillHeader(unsigned char header[kHeaderSize], const kivImageInfo* info, unsigned short dataType,
                unsigned short flags, int userWord, double minValue, double maxValue) {
  // Bytes that no field below covers are written as zero.
  std::memset(header, 0, kHeaderSize);
  for (int i = 0; i < 4; ++i) {
    // Sizes are stored in 16 bits; WriteGiplImageT has already refused anything above 65535, which
    // the cast would wrap.
    PutBigEndian(header, 2 * i, static_cast<uint16_t>(info->m_iSize[i]));
    PutBigEndian(header, kOffsetPixdim + 4 * i, info->m_fSpacing[i]);
    PutBigEndian(header, kOffsetOrigin + 8 * i, static_cast<double>(info->m_fOrigin[i]));
  }
  PutBigEndian(header, kOffsetType, dataType);
  PutBigEndian(header, kOffsetFlags, flags);
  PutBigEndian(header, kOffsetUserWord, static_cast<int32_t>(userWord));
  PutBigEndian(header, kOffsetMagic, kMagic);
  PutBigEndian(header, kOffsetMin, minValue);
  PutBigEndian(header, kOffsetMax, maxValue);
  // Right-handed grids store two rotation columns, others the full matrix rows.
  const float* m = info->m_fImageToWorldMatrix;
  const float* r = info->m_fOrientationRotationMatrix;
  float e[12] = {0};
  // Two columns suffice only for a right-handed grid, since the reader rebuilds the third as their
  // cross product and a mirrored axis would be lost. The zeros left in e[8] to e[10] are what
  // leads SetOrientationFromHeader to its two-column branch; an identity rotation is stored as
  // 1,0,0,0, 0,1,0,0, 0,0,0,0.
  if (Determinant3x3(m, 4) > 0.f) {
    const float columns[12] = {r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, 0, 0, 0, 0};
    std::memcpy(e, columns, sizeof(e));
  } else {
    std::memcpy(e, m, sizeof(e));
  }
  for (int i = 0; i < 12; ++i) PutBigEndian(header, kOffsetMatrix + 4 * i, e[i]);
}

// Refuses a bad type, an empty volume or an oversized axis before the temporary file is created,
// so these failures do not touch the disk.
template <typename T>
bool WriteGiplImageT(const kivImageDataT<T>* image, unsigned short dataType, const std::string& name) {
  if (image == nullptr) return PrintError("try to save zero pointer image");
  if (dataType < 1 || dataType > 65) {
    PrintErrorText("set idatatype before save image\n");
    return false;
  }
  const bool matches = WidthForCode<T>(dataType) != 0;
  if (!ReportDataType(dataType, false)) {
    PrintErrorText("Error: unrecognized image data type\n");
    return false;
  }
  if (!matches) return PrintError("unmatched data type from image and saving type !");
  const int count = image->GetNumberOfPixels();
  if (count <= 0) return PrintError("Save image ", name, " failed: the volume holds no voxels");
  for (int i = 0; i < 4; ++i)
    if (image->GetInfo()->m_iSize[i] > 65535)
      return PrintError("Save image ", name, " failed: size ", image->GetInfo()->m_iSize[i], " does not fit a GIPL header");

  // Written beside name and renamed to it once complete: a failed write leaves no partial file.
  kivAtomicFileWrite file(name);
  // An empty path means that no temporary could be created; the null pointer then takes the same
  // error branch as a failed open. Since f is declared after file, an early return closes the
  // stream before the destructor of file removes the temporary.
  FilePtr f(file.Path().empty() ? nullptr : std::fopen(file.Path().c_str(), "wb"));
  if (!f) return PrintError("Open File ", name, " as gipl file name Failed!");
  PrintDebugProgress("debug: save image volume", count);

  unsigned char header[kHeaderSize];
  FillHeader(header, image->GetInfo(), dataType, image->GetGiplFlags(), image->GetGiplUserValue(),
             static_cast<double>(image->GetMinGreyscale()), static_cast<double>(image->GetMaxGreyscale()));

  std::unique_ptr<unsigned char[]> bytes;
  bool filled;
  size_t width;
  // width must match the element type chosen beside it, because the byte count of the write comes
  // from it: 1000 voxels of type 64 give 4000 bytes.
  if constexpr (std::is_same_v<T, short>) {
    filled = FillBigEndianElements<short>(image, count, bytes);
    width = 2;
  } else {
    width = 4;
    if (dataType == 64) filled = FillBigEndianElements<float>(image, count, bytes);
    else if (dataType == 31) filled = FillBigEndianElements<uint32_t>(image, count, bytes);
    else filled = FillBigEndianElements<int32_t>(image, count, bytes);
  }
  if (!filled) return PrintError("Save image ", name, " failed: out of memory");

  PrintDebug("starting writing to file");
  const size_t dataBytes = static_cast<size_t>(count) * width;
  bool ok = std::fwrite(header, 1, kHeaderSize, f.get()) == static_cast<size_t>(kHeaderSize);
  ok = ok && std::fwrite(bytes.get(), 1, dataBytes, f.get()) == dataBytes;
  // release() hands the stream over so that the deleter does not close it a second time. fclose
  // stands first so that it runs even after a failed write, and its result counts because buffered
  // data may reach the file only then.
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) return PrintError("Save image ", name, " failed: the file could not be written completely");
  // Commit prints its own error, and the destructor of file then removes the temporary.
  if (!file.Commit()) return false;
  PrintSuccess("Save image ", name);
  return true;
}

}  // namespace

// The null result for other codes is what ReportDataType takes as an unknown type.
const char* GetGiplTypeName(int code) {
  switch (code) {
    case 7: return "GIPL_CHAR";
    case 8: return "GIPL_U_CHAR";
    case 15: return "GIPL_SHORT";
    case 16: return "GIPL_U_SHORT";
    case 31: return "GIPL_U_INT";
    case 32: return "GIPL_INT";
    case 64: return "GIPL_FLOAT";
    case 65: return "GIPL_DOUBLE";
    default: return nullptr;
  }
}

// Fills info only after the header has passed its checks. Unlike ReadAnalyzeHeader it does not
// reset info first: when the fourth size is 1, the fourth size, spacing and origin keep what the
// caller's object held, so pass a newly constructed one, as ReadGiplImage does.
bool ReadGiplHeader(kivImageInfo* info, std::string name, bool report) {
  if (info == nullptr) return PrintError("image info is null for ", name);
  const std::string ext = GetFileExtension(name);
  if (ext == "hdr" || ext == "img") return ReadAnalyzeHeader(name, info) && ReportHeader(*info, report);
  FilePtr f(std::fopen(name.c_str(), "rb"));
  if (!f) return PrintError("open file ", name, " failed!");
  unsigned char header[kHeaderSize];
  bool swap = false, complete = false;
  uint32_t magicAsRead = 0;
  const bool magicOk = ReadHeaderBytes(f.get(), header, swap, magicAsRead, complete);
  f.reset();
  if (!complete)
    return PrintError("Open Image:", name, " Failed due to wrong header -- the file is shorter than ", kHeaderSize, " bytes");
  if (!magicOk) return PrintError("Open Image:", name, " Failed due to wrong header -- magic ", magicAsRead);
  if (!HeaderGeometryIsFinite(header, swap, name)) return false;

  int dims[4];
  float spacing[4], origin[4], e[12];
  for (int i = 0; i < 4; ++i) {
    const uint16_t d = Get<uint16_t>(header, 2 * i, swap);
    // A zero size counts as 1, so stored sizes 128, 128, 0, 0 describe one slice of 16384 voxels
    // and not an empty volume.
    dims[i] = d == 0 ? 1 : d;
    const float s = Get<float>(header, kOffsetPixdim + 4 * i, swap);
    spacing[i] = s <= 0.f ? 1.f : s;
    origin[i] = static_cast<float>(Get<double>(header, kOffsetOrigin + 8 * i, swap));
  }
  for (int i = 0; i < 12; ++i) e[i] = Get<float>(header, kOffsetMatrix + 4 * i, swap);
  const unsigned short type = Get<uint16_t>(header, kOffsetType, swap);

  info->m_strFileName = name;
  info->m_strFileType = "gipl";
  info->m_usDataType = type;
  info->m_iByteOfType = 2;
  // The third axis also for a single slice: its thickness and position belong to its geometry.
  const int k = dims[3] > 1 ? 4 : 3;
  for (int i = 0; i < k; ++i) {
    info->m_fSpacing[i] = spacing[i];
    info->m_iSize[i] = dims[i];
    info->m_fOrigin[i] = origin[i];
  }
  SetOrientationFromHeader(info, e);
  info->m_iDimension = dims[3] > 1 ? 4 : 3;

  return ReportHeader(*info, report);
}

bool ReadGiplImage(kivImageDataT<short>* image, std::string name, kivVoxelRole role) {
  if (image == nullptr) return PrintError("Open Image:", name, " Failed! (no volume to read into)");
  const std::string ext = GetFileExtension(name);
  if (ext == "hdr" || ext == "img") return ReadAnalyzeImage(name, image, true) == 0;

  kivImageInfo info;
  if (!ReadGiplHeader(&info, name, false)) return false;
  const unsigned short type = info.m_usDataType;
  // In double: four 16-bit sizes can overflow any integer product.
  const double count = static_cast<double>(info.m_iSize[0]) * info.m_iSize[1] * info.m_iSize[2] * info.m_iSize[3];

  // Type and size are settled before the volume is sized, so a bad header allocates nothing.
  kivStoredType stored = kivStoredType::Int16;
  if (!StoredTypeOfCode(type, &stored)) {
    image->ReleaseImageData();
    return PrintError("Open Image:", name, " failed because unrecoginised data type !");
  }
  const int bytes = BytesOfStoredType(stored);
  FilePtr f(std::fopen(name.c_str(), "rb"));
  if (!f) return PrintError("Open Image:", name, " Failed!");
  if (count > INT_MAX || static_cast<double>(FileSizeOf(f.get())) < kHeaderSize + bytes * count) {
    image->ReleaseImageData();
    return PrintError("Open Image:", name, " Failed because the image raw data size inconsistent with Header!");
  }
  std::rewind(f.get());

  unsigned char header[kHeaderSize];
  bool swap = false, complete = false;
  uint32_t magicAsRead = 0;
  if (!ReadHeaderBytes(f.get(), header, swap, magicAsRead, complete)) {
    SwapBytes4(&magicAsRead);
    return PrintError("Open Image:", name, " Failed due to wrong header -- magic ", magicAsRead);
  }
  if (std::fseek(f.get(), kHeaderSize, SEEK_SET) != 0)
    return PrintError("Open Image:", name, " Failed because the image raw data size inconsistent with Header!");
  const size_t n = static_cast<size_t>(count);
  kivHolderScope copyPlace(ConversionCopyLimit());
  std::unique_ptr<unsigned char[]> elements(new (std::nothrow) unsigned char[n * bytes]);
  std::unique_ptr<short[]> buffer(new (std::nothrow) short[n]);
  if (!elements || !buffer) return PrintError("Open Image:", name, " Failed: out of memory for ", n, " voxels");
  if (std::fread(elements.get(), bytes, n, f.get()) != n)
    return PrintError("read gipl file error when reading graylevel data");
  f.reset();
  // Raw buffer on purpose: one pass over the elements just read, with the inline swap of each width.
  unsigned char* e = elements.get();
  if (swap && bytes == 2) for (size_t i = 0; i < n; ++i) SwapBytes2(e + 2 * i);
  if (swap && bytes == 4) for (size_t i = 0; i < n; ++i) SwapBytes4(e + 4 * i);
  if (swap && bytes == 8) for (size_t i = 0; i < n; ++i) SwapBytes8(e + 8 * i);
  kivIntensityMapping mapping;
  if (!ConvertStoredVoxels(elements.get(), stored, static_cast<int>(n), 1.f, 0.f, role, name, buffer.get(), &mapping))
    return false;
  info.m_dIntensityScale = mapping.scale;
  info.m_dIntensityOffset = mapping.offset;
  elements.reset();
  info.m_usDataType = kivImageInfo::kTypeShort;
  info.m_iByteOfType = 2;
  if (!image->SetImage(buffer.release(), &info)) return false;
  image->SetImageInfo(&info);
  image->SetGiplFlags(Get<uint16_t>(header, kOffsetFlags, swap));
  image->SetGiplUserValue(Get<int32_t>(header, kOffsetUserWord, swap));
  PrintSuccess("open image ", name, " !");
  return true;
}

// Elements of a short volume are written two bytes wide.
bool WriteGiplImage(const kivImageDataT<short>* image, unsigned short dataType, std::string name) {
  return WriteGiplImageT(image, dataType, name);
}

// Elements of a float volume are written four bytes wide: float for type 64, unsigned for 31, and
// signed integers for other codes that pass the match test.
bool WriteGiplImage(const kivImageDataT<float>* image, unsigned short dataType, std::string name) {
  return WriteGiplImageT(image, dataType, name);
}
