#include "io/kivNiftiImageIO.h"

#include <sys/stat.h>

#include <nifti2.h>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivFileNameUtils.h"
#include "io/kivGzipBlockWriter.h"
#include "io/kivVoxelConversion.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// Single-file NIfTI-1 keeps its voxels from this byte on, NIfTI-2 from the second one on.
constexpr int kNiftiDataOffset = 352;
constexpr int kNifti2HeaderSize = 540;
constexpr int kNifti2DataOffset = 544;
constexpr char kNifti2Magic[8] = {'n', '+', '2', '\0', '\r', '\n', '\032', '\n'};
constexpr const char* kNifti2FileType = "nii2";
// deflate cannot expand data by more than about 1032:1, so a gzip file of n bytes holds at most
// this many times n bytes (plus a small allowance for tiny files).
constexpr double kGzipExpansionBound = 1032.0;
constexpr double kGzipAllowance = 65536.0;
// Largest voxel offset a gzip file is inflated whole for (room for the bytes before the voxels);
// beyond it, as with large extensions, the streaming reader skips them instead.
constexpr long kMostInflatedLead = 1 << 20;

struct DatatypeRow {
  int niftiDatatype;
  unsigned short typeCode;  // 0: no type code of its own (read only)
  int bytes;                // 0: not accepted
  kivStoredType stored;
  const char* description;
};

constexpr DatatypeRow kDatatypes[] = {
    {DT_BINARY, kivImageInfo::kTypeBinary, 0, kivStoredType::UInt8, "1-bit binary"},
    {DT_UINT8, kivImageInfo::kTypeUChar, 1, kivStoredType::UInt8, "unsigned 8-bit integers"},
    {DT_INT16, kivImageInfo::kTypeShort, 2, kivStoredType::Int16, "signed 16-bit integers"},
    {DT_INT32, kivImageInfo::kTypeInt, 4, kivStoredType::Int32, "signed 32-bit integers"},
    {DT_FLOAT32, kivImageInfo::kTypeFloat, 4, kivStoredType::Float32, "32-bit floats"},
    {DT_FLOAT64, kivImageInfo::kTypeDouble, 8, kivStoredType::Float64, "64-bit floats"},
    {DT_INT8, kivImageInfo::kTypeChar, 1, kivStoredType::Int8, "signed 8-bit integers"},
    {DT_UINT16, kivImageInfo::kTypeUShort, 2, kivStoredType::UInt16, "unsigned 16-bit integers"},
    {DT_UINT32, kivImageInfo::kTypeUInt, 4, kivStoredType::UInt32, "unsigned 32-bit integers"},
    {DT_INT64, 0, 8, kivStoredType::Int64, "signed 64-bit integers"},
    {DT_UINT64, 0, 8, kivStoredType::UInt64, "unsigned 64-bit integers"},
};

const DatatypeRow* FindNiftiDatatype(int datatype) {
  for (const DatatypeRow& row : kDatatypes)
    if (row.niftiDatatype == datatype) return &row;
  return nullptr;
}

// Size in bytes of the file on disk, -1 when it cannot be examined.
double FileSizeOnDisk(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_size);
}

// Upper bound of the uncompressed bytes the file can deliver.
double ReadableBytes(const std::string& name) {
  const double onDisk = FileSizeOnDisk(name);
  if (onDisk < 0) return -1;
  return nifti_is_gzfile(name.c_str()) ? onDisk * kGzipExpansionBound + kGzipAllowance : onDisk;
}

// The library prints its own "** ERROR" lines at its default debug level; every failure is
// reported here instead, as one "error:" line.
void SilenceNiftiLibrary() {
  static const bool silenced = (nifti_set_debug_level(0), true);
  (void)silenced;
}

bool AllFinite(const float* values, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// The header of a ".hdr"/".img" pair for name, with the image file's name in *image; name itself
// and an empty *image for any other name. Upper-case names keep upper-case partners.
std::string PairHeaderName(const std::string& name, std::string* image) {
  image->clear();
  const std::string ext = GetFileExtension(name);
  if (ext != "hdr" && ext != "img" && ext != "HDR" && ext != "IMG") return name;
  const bool upper = ext[0] == 'H' || ext[0] == 'I';
  const std::string stem = GetFileNameWithoutExtension(name);
  *image = stem + (upper ? ".IMG" : ".img");
  return stem + (upper ? ".HDR" : ".hdr");
}

// The first bytes of a NIfTI-2 file are its 540-byte header. 0 when fileName holds none (another
// format), 1 when *h1 holds its fields in NIfTI-1 form, -1 after an error line. The NIfTI-1 form
// keeps this one reader: its fields narrow the NIfTI-2 ones (sizes below 32768, values to float).
int ReadNifti2HeaderAsNifti1(const std::string& fileName, const std::string& name, nifti_1_header* h1) {
  znzFile fp = znzopen(fileName.c_str(), "rb", nifti_is_gzfile(fileName.c_str()));
  if (znz_isnull(fp)) return 0;
  nifti_2_header h2;
  const size_t got = znzread(&h2, 1, sizeof(h2), fp);
  znzclose(fp);
  if (got < sizeof(int32_t)) return 0;
  constexpr int32_t kSwapped540 = 469893120;
  if (h2.sizeof_hdr == kSwapped540)
    return PrintError("Open nifti image ", name, " failed: a NIfTI-2 header in the other byte order is not read"), -1;
  if (h2.sizeof_hdr != kNifti2HeaderSize) return 0;
  if (got != sizeof(h2)) return PrintError("Open nifti image ", name, " failed: the NIfTI-2 header is cut off"), -1;
  if (std::memcmp(h2.magic, kNifti2Magic, 4) != 0)
    return PrintError("Open nifti image ", name, " failed: not a single-file NIfTI-2 image (magic)"), -1;
  std::memset(h1, 0, sizeof(*h1));
  h1->sizeof_hdr = 348;
  std::memcpy(h1->magic, "n+1", 4);
  h1->datatype = h2.datatype;
  h1->bitpix = h2.bitpix;
  for (int i = 0; i < 8; ++i) {
    if (h2.dim[i] > SHRT_MAX || h2.dim[i] < SHRT_MIN)
      return PrintError("Open nifti image ", name, " failed: size ", h2.dim[i], " of dimension ", i,
                        " exceeds the supported maximum of ", SHRT_MAX), -1;
    h1->dim[i] = static_cast<short>(h2.dim[i]);
    h1->pixdim[i] = static_cast<float>(h2.pixdim[i]);
  }
  if (h2.vox_offset < 0 || h2.vox_offset > (1 << 24))
    return PrintError("Open nifti image ", name, " failed: voxel offset ", h2.vox_offset, " lies beyond the file"), -1;
  h1->vox_offset = static_cast<float>(h2.vox_offset);
  h1->scl_slope = static_cast<float>(h2.scl_slope);
  h1->scl_inter = static_cast<float>(h2.scl_inter);
  h1->qform_code = static_cast<short>(h2.qform_code);
  h1->sform_code = static_cast<short>(h2.sform_code);
  h1->quatern_b = static_cast<float>(h2.quatern_b);
  h1->quatern_c = static_cast<float>(h2.quatern_c);
  h1->quatern_d = static_cast<float>(h2.quatern_d);
  h1->qoffset_x = static_cast<float>(h2.qoffset_x);
  h1->qoffset_y = static_cast<float>(h2.qoffset_y);
  h1->qoffset_z = static_cast<float>(h2.qoffset_z);
  for (int i = 0; i < 4; ++i) {
    h1->srow_x[i] = static_cast<float>(h2.srow_x[i]);
    h1->srow_y[i] = static_cast<float>(h2.srow_y[i]);
    h1->srow_z[i] = static_cast<float>(h2.srow_z[i]);
  }
  h1->xyzt_units = static_cast<char>(h2.xyzt_units);
  return 1;
}

// The NIfTI-2 form of a NIfTI-1 header the writer made: the same fields, widened.
void WidenToNifti2(const nifti_1_header& h1, nifti_2_header* h2) {
  std::memset(h2, 0, sizeof(*h2));
  h2->sizeof_hdr = kNifti2HeaderSize;
  std::memcpy(h2->magic, kNifti2Magic, sizeof(h2->magic));
  h2->datatype = h1.datatype;
  h2->bitpix = h1.bitpix;
  for (int i = 0; i < 8; ++i) {
    h2->dim[i] = h1.dim[i];
    h2->pixdim[i] = h1.pixdim[i];
  }
  h2->vox_offset = kNifti2DataOffset;
  h2->scl_slope = h1.scl_slope;
  h2->scl_inter = h1.scl_inter;
  h2->qform_code = h1.qform_code;
  h2->sform_code = h1.sform_code;
  h2->quatern_b = h1.quatern_b;
  h2->quatern_c = h1.quatern_c;
  h2->quatern_d = h1.quatern_d;
  h2->qoffset_x = h1.qoffset_x;
  h2->qoffset_y = h1.qoffset_y;
  h2->qoffset_z = h1.qoffset_z;
  for (int i = 0; i < 4; ++i) {
    h2->srow_x[i] = h1.srow_x[i];
    h2->srow_y[i] = h1.srow_y[i];
    h2->srow_z[i] = h1.srow_z[i];
  }
  h2->xyzt_units = h1.xyzt_units;
  std::memcpy(h2->descrip, h1.descrip, sizeof(h1.descrip));
}

// Checks of the raw header that keep the library from sizing anything from absurd values: the
// voxel count must fit an int index and the data offset must lie within what the file can hold.
bool CheckNiftiHeader(const nifti_1_header& hdr, const std::string& name, double readable, bool pair = false) {
  if (!pair && std::strcmp(hdr.magic, "n+1") != 0)
    return PrintError("Open nifti image ", name, " failed: not a single-file NIfTI-1 image (magic)");
  // A pair's header is NIfTI-1 ("ni1") or Analyze 7.5 (no magic at all).
  if (pair && hdr.magic[0] != '\0' && std::strcmp(hdr.magic, "ni1") != 0)
    return PrintError("Open nifti image ", name, " failed: the header is neither NIfTI-1 nor Analyze 7.5 (magic)");
  if (hdr.dim[0] < 1 || hdr.dim[0] > 7)
    return PrintError("Open nifti image ", name, " failed: number of dimensions ", hdr.dim[0], " is outside 1 to 7");
  double count = 1;
  for (int i = 1; i <= hdr.dim[0]; ++i) {
    if (hdr.dim[i] < 1)
      return PrintError("Open nifti image ", name, " failed: size ", hdr.dim[i], " of dimension ", i, " is below 1");
    count *= hdr.dim[i];
  }
  if (count > INT_MAX)
    return PrintError("Open nifti image ", name, " failed: ", count, " voxels exceed the supported maximum of ", INT_MAX);
  // The library would quietly turn non-finite spacings into 0 (that is, 1 mm): refuse them instead.
  for (int i = 1; i <= hdr.dim[0]; ++i)
    if (!std::isfinite(hdr.pixdim[i]))
      return PrintError("Open nifti image ", name, " failed: spacing of dimension ", i, " is not finite");
  const float quatern[6] = {hdr.quatern_b, hdr.quatern_c, hdr.quatern_d, hdr.qoffset_x, hdr.qoffset_y, hdr.qoffset_z};
  if ((hdr.qform_code > 0 && !AllFinite(quatern, 6)) ||
      (hdr.sform_code > 0 && (!AllFinite(hdr.srow_x, 4) || !AllFinite(hdr.srow_y, 4) || !AllFinite(hdr.srow_z, 4))))
    return PrintError("Open nifti image ", name, " failed: orientation is not finite");
  if (!std::isfinite(hdr.vox_offset) || hdr.vox_offset < 0 || hdr.vox_offset > readable)
    return PrintError("Open nifti image ", name, " failed: voxel offset ", hdr.vox_offset, " lies beyond the file");
  return true;
}

// The header's geometry fields as stored, for the writer to put back unchanged.
void KeepFileGeometry(const nifti_1_header& hdr, kivImageInfo::FileGeometry* g) {
  std::memcpy(g->dim, hdr.dim, sizeof(g->dim));
  std::memcpy(g->pixdim, hdr.pixdim, sizeof(g->pixdim));
  g->qformCode = hdr.qform_code;
  g->sformCode = hdr.sform_code;
  const float quatern[6] = {hdr.quatern_b, hdr.quatern_c, hdr.quatern_d, hdr.qoffset_x, hdr.qoffset_y, hdr.qoffset_z};
  std::memcpy(g->quatern, quatern, sizeof(quatern));
  std::memcpy(g->srow, hdr.srow_x, sizeof(hdr.srow_x));
  std::memcpy(g->srow + 4, hdr.srow_y, sizeof(hdr.srow_y));
  std::memcpy(g->srow + 8, hdr.srow_z, sizeof(hdr.srow_z));
  g->xyztUnits = hdr.xyzt_units;
}

// The kept header geometry, when the volume still lies on the grid it was read for.
void ApplyFileGeometry(const kivImageInfo& info, nifti_1_header* hdr) {
  if (!info.HasFileGeometryOfGrid() || !info.m_FileGeometry.bValid) return;
  const kivImageInfo::FileGeometry& g = info.m_FileGeometry;
  std::memcpy(hdr->dim, g.dim, sizeof(g.dim));
  std::memcpy(hdr->pixdim, g.pixdim, sizeof(g.pixdim));
  hdr->qform_code = g.qformCode;
  hdr->sform_code = g.sformCode;
  hdr->quatern_b = g.quatern[0];
  hdr->quatern_c = g.quatern[1];
  hdr->quatern_d = g.quatern[2];
  hdr->qoffset_x = g.quatern[3];
  hdr->qoffset_y = g.quatern[4];
  hdr->qoffset_z = g.quatern[5];
  std::memcpy(hdr->srow_x, g.srow, sizeof(hdr->srow_x));
  std::memcpy(hdr->srow_y, g.srow + 4, sizeof(hdr->srow_y));
  std::memcpy(hdr->srow_z, g.srow + 8, sizeof(hdr->srow_z));
  hdr->xyzt_units = g.xyztUnits;
}

// Geometry that the rest of the system can map points through: finite spacings, a finite
// grid-to-world matrix and a finite inverse.
bool CheckNiftiGeometry(const kivImageInfo& info, const std::string& name) {
  if (!AllFinite(info.m_fSpacing, 4)) return PrintError("Open nifti image ", name, " failed: spacing is not finite");
  if (!std::isfinite(info.m_fSlope) || !std::isfinite(info.m_fIntercept))
    return PrintError("Open nifti image ", name, " failed: slope or intercept is not finite");
  if (!AllFinite(info.m_fImageToWorldMatrix, 12) || !AllFinite(info.m_fWorldToImageMatrix, 12) ||
      !AllFinite(info.m_fQuaternion, 7) || !AllFinite(info.m_fOrigin, 3) ||
      Determinant3x3(info.m_fImageToWorldMatrix, 4) == 0.f)
    return PrintError("Open nifti image ", name, " failed: grid-to-world matrix is not finite or not invertible");
  return true;
}

// A gzip file is inflated to the end of its last member: zlib reports the end of a member only
// once its stored checksum and length match, so a changed byte anywhere, or a cut-off trailer,
// fails the read instead of becoming voxels. Bytes [offset, offset + bytes) go to buffer.
bool ReadGzipElements(const std::string& fileName, long offset, unsigned char* buffer, size_t bytes,
                      std::string* problem) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(fileName.c_str(), "rb"), std::fclose);
  if (!file) return *problem = "cannot be opened", false;
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, 15 + 16) != Z_OK) return *problem = "no memory to inflate", false;
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&z, inflateEnd);
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  size_t position = 0;  // uncompressed bytes produced so far
  int ret = Z_OK;
  bool members = true;
  while (members) {
    if (z.avail_in == 0) {
      z.avail_in = static_cast<unsigned>(std::fread(in.data(), 1, in.size(), file.get()));
      z.next_in = in.data();
      if (z.avail_in == 0) break;  // the file ended inside a member
    }
    // Inflate straight into the buffer while inside the wanted range, else into scratch.
    const size_t end = static_cast<size_t>(offset) + bytes;
    const bool inside = position >= static_cast<size_t>(offset) && position < end;
    unsigned char* dst = inside ? buffer + (position - offset) : out.data();
    size_t room = inside ? end - position : out.size();
    if (!inside && position < static_cast<size_t>(offset)) room = std::min(room, static_cast<size_t>(offset) - position);
    z.next_out = dst;
    z.avail_out = static_cast<unsigned>(std::min<size_t>(room, 1u << 30));
    const unsigned before = z.avail_out;
    ret = inflate(&z, Z_NO_FLUSH);
    position += before - z.avail_out;
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
      return *problem = "the gzip stream is corrupt (checksum or data error)", false;
    if (ret == Z_STREAM_END) {
      // Another member may follow (as gzip concatenates them); anything else ends the stream.
      if (z.avail_in == 0) {
        z.avail_in = static_cast<unsigned>(std::fread(in.data(), 1, in.size(), file.get()));
        z.next_in = in.data();
      }
      members = z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b;
      if (members) inflateReset(&z);
    }
  }
  if (ret != Z_STREAM_END) return *problem = "the gzip stream is truncated", false;
  if (position < static_cast<size_t>(offset) + bytes) return *problem = "the stream ends before the voxel data", false;
  return true;
}

// The fast way to the same bytes as ReadGzipElements: the whole file in memory, each member
// inflated by libdeflate (which checks the member's CRC-32 and length as zlib does) straight into
// buffer, which has room for offset + bytes; the wanted bytes are then moved to its start (left
// after the offset bytes before them with keepOffset, which saves a pass over the voxels). False
// whenever the file is anything but members that fill exactly that room: a member reaching beyond
// it, a corrupt or cut-off stream, a header checksum (only zlib checks those), no memory. The
// streaming reader then takes the file and names the fault as it always did.
bool InflateWholeMembers(const std::string& fileName, size_t offset, unsigned char* buffer, size_t bytes,
                         bool keepOffset) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(fileName.c_str(), "rb"), std::fclose);
  struct stat st;
  if (!file || fstat(fileno(file.get()), &st) != 0 || st.st_size <= 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  // Deflate grows nothing by more than a few bytes per 16 KiB: a file much larger than its content
  // holds something else (a long tail after the stream) and is streamed rather than held whole.
  if (size > offset + bytes + (offset + bytes) / 64 + 65536) return false;
  std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[size]);
  if (!in || std::fread(in.get(), 1, size, file.get()) != size) return false;
  file.reset();
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!inflater) return false;
  const size_t room = offset + bytes;
  size_t used = 0, made = 0;
  // Members follow one another as gzip concatenates them, exactly as the streaming reader sees it.
  while (size - used >= 2 && in[used] == 0x1f && in[used + 1] == 0x8b) {
    constexpr unsigned char kHeaderCrcFlag = 0x02;
    if (size - used < 4 || (in[used + 3] & kHeaderCrcFlag) != 0) return false;
    size_t memberIn = 0, memberOut = 0;
    if (libdeflate_gzip_decompress_ex(inflater.get(), in.get() + used, size - used, buffer + made, room - made,
                                      &memberIn, &memberOut) != LIBDEFLATE_SUCCESS)
      return false;
    used += memberIn;
    made += memberOut;
  }
  if (used == 0 || made != room) return false;
  if (!keepOffset) std::memmove(buffer, buffer + offset, bytes);
  return true;
}

// The stored elements, in machine order, at the start of buffer (capacity bytes). The library's
// own loader pads a short stream with zeros and only warns, so the byte count is checked here.
// With first, the elements may instead be left where a whole inflated file puts them, *first
// bytes into buffer (0 when they are at its start).
bool ReadNiftiElements(const std::string& fileName, const nifti_image& nim, unsigned char* buffer, size_t capacity,
                       int count, int bytesPerElement, std::string* problem, size_t* first = nullptr) {
  const size_t bytes = static_cast<size_t>(count) * bytesPerElement;
  bool ok = false;
  if (first != nullptr) *first = 0;
  if (nifti_is_gzfile(fileName.c_str())) {
    const size_t offset = static_cast<size_t>(nim.iname_offset);
    if (capacity >= offset + bytes && InflateWholeMembers(fileName, offset, buffer, bytes, first != nullptr)) {
      ok = true;
      if (first != nullptr) *first = offset;
    } else {
      ok = ReadGzipElements(fileName, static_cast<long>(offset), buffer, bytes, problem);
    }
  } else {
    znzFile fp = znzopen(fileName.c_str(), "rb", 0);
    if (znz_isnull(fp)) return *problem = "cannot be opened", false;
    ok = znzseek(fp, nim.iname_offset, SEEK_SET) >= 0 && znzread(buffer, 1, bytes, fp) == bytes;
    znzclose(fp);
    if (!ok) *problem = "the file ends before the voxel data";
  }
  if (ok && bytesPerElement > 1 && nim.byteorder != nifti_short_order())
    nifti_swap_Nbytes(static_cast<size_t>(count), bytesPerElement, buffer + (first != nullptr ? *first : 0));
  return ok;
}

void CopyMatrixFromMat44(float dst[16], const mat44& m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) dst[4 * r + c] = m.m[r][c];
}

mat44 Mat44FromMatrix(const float src[16]) {
  mat44 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = src[4 * r + c];
  return m;
}

// Bytes [first, first + n) of the elements the voxels are stored as (TOut, machine order).
template <typename TOut, typename T>
void FillElementBytes(const T* in, float a, float b, bool rescale, std::size_t first, std::size_t n,
                      unsigned char* dst) {
  if constexpr (std::is_same_v<TOut, T>) {
    // Stored as held: the bytes themselves (ConvertVoxel would return each value unchanged).
    if (!rescale) {
      std::memcpy(dst, reinterpret_cast<const unsigned char*>(in) + first, n);
      return;
    }
  }
  constexpr std::size_t w = sizeof(TOut);
  const std::size_t end = first + n;
  std::size_t pos = first;
  while (pos < end) {
    const std::size_t element = pos / w;
    const std::size_t skip = pos % w;
    if (skip == 0 && end - pos >= w) {
      const std::size_t whole = (end - pos) / w;
      // Raw buffer on purpose: skips the virtual accessor per voxel; the range lies in the volume.
      for (std::size_t i = 0; i < whole; ++i) {
        const TOut v = ConvertVoxel<TOut>(in[element + i], a, b, rescale);
        std::memcpy(dst + (pos - first) + i * w, &v, w);
      }
      pos += whole * w;
    } else {
      // A range that starts or ends inside an element takes that element's bytes in part.
      const TOut v = ConvertVoxel<TOut>(in[element], a, b, rescale);
      const std::size_t take = std::min(w - skip, end - pos);
      std::memcpy(dst + (pos - first), reinterpret_cast<const unsigned char*>(&v) + skip, take);
      pos += take;
    }
  }
}

// The plain file's bytes from source, a chunk at a time, so no second copy of the volume is made.
bool WritePlainBytes(std::FILE* file, std::size_t total, const kivGzipByteSource& source) {
  constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
  std::vector<unsigned char> chunk(std::min(total, kChunkBytes));
  for (std::size_t offset = 0; offset < total; offset += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, total - offset);
    source(offset, n, chunk.data());
    if (std::fwrite(chunk.data(), 1, n, file) != n) return false;
  }
  return std::fflush(file) == 0;
}

// The single-file layout: the header exactly as given (NIfTI-1, or NIfTI-2 when nifti2 is set),
// the four-byte extension flag (no extensions), then the voxels, converted chunk by chunk as they
// are written (for .nii.gz by the workers deflating its blocks). The data go to a temporary file
// beside name, renamed to name only once it is proven complete: every byte taken, the file closed
// cleanly, and a plain file of the full size on disk.
template <typename TOut, typename T>
bool WriteNiftiFile(const kivImageDataT<T>* image, nifti_1_header header, bool nifti2, const std::string& name) {
  header.vox_offset = kNiftiDataOffset;
  unsigned char head[kNifti2DataOffset] = {};
  const std::size_t headBytes = nifti2 ? kNifti2DataOffset : kNiftiDataOffset;
  if (nifti2) {
    nifti_2_header wide;
    WidenToNifti2(header, &wide);
    std::memcpy(head, &wide, sizeof(wide));
  } else {
    std::memcpy(head, &header, sizeof(header));
  }
  const kivImageInfo* info = image->GetInfo();
  const float a = info->m_fSlope;
  const float b = info->m_fIntercept;
  const bool rescale = IsRescaling(a, b);
  const T* in = image->GetImageData();
  const std::size_t total = headBytes + static_cast<std::size_t>(image->GetNumberOfPixels()) * sizeof(TOut);
  const kivGzipByteSource source = [&](std::size_t offset, std::size_t n, unsigned char* dst) {
    if (offset < headBytes) {
      const std::size_t take = std::min<std::size_t>(n, headBytes - offset);
      std::memcpy(dst, head + offset, take);
      offset += take;
      n -= take;
      dst += take;
    }
    if (n > 0) FillElementBytes<TOut>(in, a, b, rescale, offset - headBytes, n, dst);
  };
  kivAtomicFileWrite file(name);
  std::FILE* fp = file.Path().empty() ? nullptr : std::fopen(file.Path().c_str(), "wb");
  if (fp == nullptr) return PrintError("Save image ", name, " failed: the file cannot be created");
  const bool gz = nifti_is_gzfile(name.c_str());
  std::string problem = "the file could not be written completely";
  const bool written = gz ? WriteGzipBlocks(fp, total, source, &problem) : WritePlainBytes(fp, total, source);
  const bool closed = std::fclose(fp) == 0;
  if (!written) return PrintError("Save image ", name, " failed: ", problem);
  if (!closed) return PrintError("Save image ", name, " failed: the file could not be written completely");
  if (!gz && FileSizeOnDisk(file.Path()) != static_cast<double>(total))
    return PrintError("Save image ", name, " failed: the file on disk is incomplete");
  return file.Commit();
}

template <typename T>
bool WriteNiftiImageT(const kivImageDataT<T>* image, unsigned short dataType, const std::string& name) {
  if (image == nullptr) return false;
  const int niftiDatatype = GiplTypeToNiftiDatatype(static_cast<short>(dataType));
  if (niftiDatatype == 0 || niftiDatatype == DT_BINARY)
    return PrintError("Save image ", name, " failed: data type code ", dataType, " has no NIfTI datatype");
  const int width = WidthForCode<T>(dataType);
  if (width == 0)
    return PrintError("Save image ", name, " failed: data type code ", dataType, " does not match the ",
                      8 * sizeof(T), "-bit voxels of the volume");
  const int count = image->GetNumberOfPixels();
  if (count <= 0) return PrintError("Save image ", name, " failed: the volume holds no voxels");

  kivImageInfo info;
  image->GetImageInfo(&info);
  info.m_usDataType = dataType;
  info.m_iByteOfType = width;
  info.m_strFileName = name;

  nifti_image record;
  std::memset(&record, 0, sizeof(record));
  ImageInfoToNiftiImage(&record, &info);
  SilenceNiftiLibrary();
  nifti_1_header header = nifti_convert_nim2nhdr(&record);
  ApplyFileGeometry(info, &header);
  nifti_image* out = nifti_convert_nhdr2nim(header, name.c_str());
  if (out == nullptr) return PrintError("Save image ", name, " failed: no NIfTI record for it");
  nifti_image_free(out);

  // Volumes of a NIfTI-2 file are written back as NIfTI-2.
  const bool nifti2 = info.m_FileGeometry.bNifti2;
  bool ok = false;
  if (width == 2) ok = WriteNiftiFile<short>(image, header, nifti2, name);
  else if (dataType == 31) ok = WriteNiftiFile<uint32_t>(image, header, nifti2, name);
  else if (dataType == 32) ok = WriteNiftiFile<int32_t>(image, header, nifti2, name);
  else ok = WriteNiftiFile<float>(image, header, nifti2, name);
  if (!ok) return false;
  PrintSuccess("Save image ", name);
  return true;
}

}  // namespace

int GiplTypeToNiftiDatatype(short code) {
  for (const DatatypeRow& row : kDatatypes)
    if (row.typeCode != 0 && row.typeCode == static_cast<unsigned short>(code)) return row.niftiDatatype;
  return 0;
}

bool NiftiImageToImageInfo(kivImageInfo* info, const nifti_image* nim) {
  if (info == nullptr || nim == nullptr) return PrintError("NIfTI record or image info is null");
  info->m_fSlope = nim->scl_slope == 0.f ? 1.f : nim->scl_slope;
  info->m_fIntercept = nim->scl_inter;
  const std::string fileName = nim->fname ? nim->fname : "";
  info->m_strFileName = fileName;
  info->m_strFileType = "nii";
  const int ndim = nim->dim[0];
  info->m_iDimension = ndim;
  for (int i = 0; i < 4; ++i) {
    const float s = std::fabs(nim->pixdim[i + 1]);
    info->m_fSpacing[i] = s == 0.f ? 1.f : s;
  }
  for (int i = 0; i < 3; ++i) info->m_iSize[i] = i + 1 <= ndim ? nim->dim[i + 1] : 1;
  if (ndim < 4) {
    info->m_iSize[3] = 1;
  } else {
    // All dimensions above the third are folded into the fourth.
    long long folded = 1;
    for (int i = 4; i <= ndim && i <= 7; ++i) folded *= nim->dim[i];
    if (folded < 1 || folded > INT_MAX) return PrintError("open image:", fileName, " failed because of its size");
    info->m_iDimension = 4;
    info->m_iSize[3] = static_cast<int>(folded);
    if (info->m_iSize[3] == 1) info->m_iDimension = 3;
  }

  // One matrix defines the world: the sform when its code is set, else the qform, else pixdim.
  // Spacing and direction both come from that matrix, so they always agree with it.
  int method = 3;
  float matrix[16];
  if (nim->sform_code > 0) {
    CopyMatrixFromMat44(matrix, nim->sto_xyz);
    info->SetGridToWorldMatrix(matrix);
  } else if (nim->qform_code > 0) {
    // Built from |pixdim|: the library would take a negative pixdim as 1 mm.
    const mat44 q = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x,
                                           nim->qoffset_y, nim->qoffset_z, std::fabs(nim->dx), std::fabs(nim->dy),
                                           std::fabs(nim->dz), nim->qfac);
    CopyMatrixFromMat44(matrix, q);
    info->SetGridToWorldMatrix(matrix);
    method = -2;
  } else {
    // No stored orientation: x flipped, the translations in voxel units.
    const float* s = info->m_fSpacing;
    const int* n = info->m_iSize;
    const float m[16] = {-s[0], 0, 0, (n[0] - 1) / 2.f, 0, s[1], 0, (1 - n[1]) / 2.f,
                         0,     0, s[2], (1 - n[2]) / 2.f, 0, 0, 0, 1};
    std::memcpy(info->m_fImageToWorldMatrix, m, sizeof(m));
    info->UpdateOrientation(3);
  }
  info->m_iOrientationMethod = method;

  const DatatypeRow* row = FindNiftiDatatype(nim->datatype);
  info->m_usDataType = row ? row->typeCode : 0;
  if (row == nullptr || row->bytes == 0)
    return PrintError("open image:", fileName, " failed because un-recognized data type !");
  info->m_iByteOfType = row->bytes;
  return true;
}

bool ImageInfoToNiftiImage(nifti_image* nim, const kivImageInfo* info) {
  if (nim == nullptr || info == nullptr) return false;
  nim->ndim = info->m_iDimension < 3 ? 3 : info->m_iDimension;
  nim->nx = info->m_iSize[0];
  nim->ny = info->m_iSize[1];
  nim->nz = info->m_iSize[2];
  nim->nt = info->m_iSize[3];
  nim->nu = nim->nv = nim->nw = 1;
  const int dims[8] = {nim->ndim, nim->nx, nim->ny, nim->nz, nim->nt, 1, 1, 1};
  std::memcpy(nim->dim, dims, sizeof(dims));
  nim->nvox = static_cast<size_t>(nim->nx) * nim->ny * nim->nz * nim->nt;
  nim->datatype = GiplTypeToNiftiDatatype(static_cast<short>(info->m_usDataType));
  nim->nbyper = info->m_iByteOfType;
  nim->dx = info->m_fSpacing[0];
  nim->dy = info->m_fSpacing[1];
  nim->dz = info->m_fSpacing[2];
  nim->dt = info->m_fSpacing[3];
  nim->du = nim->dv = nim->dw = 0;
  nim->scl_slope = info->m_fSlope;
  nim->scl_inter = info->m_fIntercept;
  nim->cal_min = nim->cal_max = 0;
  nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  nim->sform_code = 0;
  nim->qto_xyz = Mat44FromMatrix(info->m_fImageToWorldMatrix);
  nifti_mat44_to_quatern(nim->qto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                         &nim->qoffset_y, &nim->qoffset_z, &nim->dx, &nim->dy, &nim->dz, &nim->qfac);
  const float pixdim[8] = {nim->qfac, nim->dx, nim->dy, nim->dz, nim->dt, 0, 0, 0};
  std::memcpy(nim->pixdim, pixdim, sizeof(pixdim));
  nim->slice_code = nim->slice_start = nim->slice_end = 0;
  nim->toffset = 0;
  nim->intent_code = 0;
  nim->intent_p1 = nim->intent_p2 = nim->intent_p3 = 0;
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->time_units = NIFTI_UNITS_SEC;
  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  nim->data = nullptr;
  return true;
}

namespace {

// Hands the converted voxels to the volume, with the header's geometry kept for the writer.
// The voxels start first elements into buffer.
void AdoptConvertedVoxels(kivImageDataT<short>* image, std::unique_ptr<short[]> buffer, kivImageInfo* info,
                          kivImageInfo::FileGeometry* kept, std::size_t first = 0) {
  // The volume holds physical values as signed 16-bit integers now.
  info->m_usDataType = kivImageInfo::kTypeShort;
  info->m_iByteOfType = 2;
  info->m_fSlope = 1.f;
  info->m_fIntercept = 0.f;
  kept->bValid = true;
  std::memcpy(kept->iSize, info->m_iSize, sizeof(kept->iSize));
  std::memcpy(kept->fSpacing, info->m_fSpacing, sizeof(kept->fSpacing));
  std::memcpy(kept->fQuaternion, info->m_fQuaternion, sizeof(kept->fQuaternion));
  info->m_FileGeometry = *kept;
  if (first > 0)
    image->SetImageInBlock(buffer.release(), first, info);
  else
    image->SetImage(buffer.release(), info);
  image->SetImageInfo(info);
}

}  // namespace

bool ReadNiftiImage(kivImageDataT<short>* image, std::string name, kivVoxelRole role) {
  if (image == nullptr) return PrintError("Open nifti image ", name, " failed: no volume to read into");
  SilenceNiftiLibrary();
  const std::string fileName = ResolveNiftiFileName(name);
  // A header and image pair (".hdr" + ".img", NIfTI-1 or Analyze 7.5) keeps its voxels apart.
  std::string pairImage;
  const std::string headerName = PairHeaderName(fileName, &pairImage);
  const bool pair = !pairImage.empty();
  if (pair && !FileExists(headerName)) return PrintError("Open nifti image ", name, " failed: its header ", headerName, " is missing");
  if (pair && !FileExists(pairImage))
    return PrintError("Open nifti image ", name, " failed: its image file ", pairImage, " is missing");
  const std::string dataName = pair ? pairImage : fileName;
  const double readable = ReadableBytes(dataName);
  if (readable < 0 || ReadableBytes(headerName) < 0)
    return PrintError("Open nifti image ", name, " failed: the file cannot be examined");
  nifti_1_header nifti2AsNifti1;
  const int version2 = pair ? 0 : ReadNifti2HeaderAsNifti1(fileName, name, &nifti2AsNifti1);
  if (version2 < 0) return false;
  int swapped = 0;
  nifti_1_header* rawHeader = nullptr;
  if (version2 > 0) {
    rawHeader = static_cast<nifti_1_header*>(std::malloc(sizeof(nifti_1_header)));
    if (rawHeader != nullptr) *rawHeader = nifti2AsNifti1;
  } else {
    rawHeader = nifti_read_header(headerName.c_str(), &swapped, 0);
  }
  if (rawHeader == nullptr) {
    // A small file is inflated whole while its header is read, so a bad checksum shows here.
    std::string problem;
    if (nifti_is_gzfile(fileName.c_str()) && !ReadGzipElements(fileName, 0, nullptr, 0, &problem))
      return PrintError("Open nifti image ", name, " failed: ", problem);
    return PrintError("Open nifti image ", name, " failed: no NIfTI-1 header could be read (",
                      static_cast<long long>(FileSizeOnDisk(headerName)), " bytes on disk; the header takes 348)");
  }
  const bool headerOk = CheckNiftiHeader(*rawHeader, name, readable, pair);
  kivImageInfo::FileGeometry kept;
  KeepFileGeometry(*rawHeader, &kept);
  nifti_image* nim = nullptr;
  if (headerOk && version2 > 0) {
    nim = nifti_convert_nhdr2nim(*rawHeader, fileName.c_str());
    if (nim != nullptr) nim->iname_offset = static_cast<int>(rawHeader->vox_offset);
  }
  std::free(rawHeader);
  if (!headerOk) return false;

  if (version2 == 0) nim = nifti_image_read(headerName.c_str(), 0);
  if (nim == nullptr) return PrintError("Open nifti image ", name, " failed");
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> owner(nim, nifti_image_free);

  kivImageInfo info;
  if (!NiftiImageToImageInfo(&info, nim)) return false;
  if (!CheckNiftiGeometry(info, name)) return false;
  if (version2 > 0) info.m_strFileType = kNifti2FileType;
  if (pair) info.m_strFileType = "hdr";
  const DatatypeRow* row = FindNiftiDatatype(nim->datatype);
  const int count = info.GetNumberOfPixels();
  const double needed = std::fmax(nim->iname_offset, 0) + static_cast<double>(row->bytes) * count;
  if (needed > readable)
    return PrintError("Open nifti image ", name, " failed: the file is shorter than its header says (",
                      static_cast<long long>(needed), " bytes)");
  if (nim->nvox != static_cast<size_t>(count))
    return PrintError("Open nifti image ", name, " failed: inconsistent voxel count");
  // 16-bit elements are read into the volume's own buffer and converted in place: one copy of the
  // voxels per reader. Room for the bytes before them lets a gzip file be inflated whole.
  const size_t dataBytes = static_cast<size_t>(count) * row->bytes;
  const size_t lead = nifti_is_gzfile(dataName.c_str()) && nim->iname_offset >= 0 &&
                              nim->iname_offset <= kMostInflatedLead ? static_cast<size_t>(nim->iname_offset) : 0;
  const bool inPlace = row->bytes == 2;
  const size_t capacity = lead + dataBytes;
  std::unique_ptr<short[]> buffer(new (std::nothrow) short[inPlace ? (capacity + 1) / 2 : static_cast<size_t>(count)]);
  std::optional<kivHolderScope> copyPlace;
  if (!inPlace) copyPlace.emplace(ConversionCopyLimit());
  std::unique_ptr<unsigned char[]> elements(inPlace ? nullptr : new (std::nothrow) unsigned char[capacity]);
  if (!buffer || (!inPlace && !elements))
    return PrintError("Open nifti image ", name, " failed: out of memory for ", count, " voxels");
  unsigned char* stored = inPlace ? reinterpret_cast<unsigned char*>(buffer.get()) : elements.get();
  std::string problem;
  // 16-bit elements inflated whole stay after the header's bytes (when those are whole elements):
  // the volume then holds its voxels inside the buffer instead of moving them to its start.
  size_t first = 0;
  if (!ReadNiftiElements(dataName, *nim, stored, capacity, count, row->bytes, &problem,
                         inPlace && lead % 2 == 0 ? &first : nullptr))
    return PrintError("Open nifti image ", name, " failed: voxel data missing or corrupt (", problem, ")");
  kivIntensityMapping mapping;
  if (!ConvertStoredVoxels(stored + first, row->stored, count, info.m_fSlope, info.m_fIntercept, role, dataName,
                           buffer.get() + first / 2, &mapping))
    return false;
  info.m_dIntensityScale = mapping.scale;
  info.m_dIntensityOffset = mapping.offset;
  elements.reset();
  kept.bNifti2 = version2 > 0;
  AdoptConvertedVoxels(image, std::move(buffer), &info, &kept, first / 2);
  owner.reset();
  PrintSuccess("open image ", fileName, " !");
  return true;
}

bool ReadNiftiImageFromMemory(kivImageDataT<short>* image, const std::string& name, const void* header,
                              const void* elements, std::size_t elementBytes, kivVoxelRole role) {
  if (image == nullptr || header == nullptr) return PrintError("Open nifti image ", name, " failed: no header or volume");
  SilenceNiftiLibrary();
  nifti_1_header hdr;
  std::memcpy(&hdr, header, sizeof(hdr));
  if (hdr.sizeof_hdr != static_cast<int>(sizeof(hdr)))
    return PrintError("Open nifti image ", name, " failed: the header is not a NIfTI-1 header in this machine's byte order");
  // The elements follow no offset in memory; the header's own is checked as for a file of header and elements.
  if (!CheckNiftiHeader(hdr, name, std::fmax(hdr.vox_offset, 352.0) + static_cast<double>(elementBytes))) return false;
  kivImageInfo::FileGeometry kept;
  KeepFileGeometry(hdr, &kept);
  nifti_image* nim = nifti_convert_nhdr2nim(hdr, name.c_str());
  if (nim == nullptr) return PrintError("Open nifti image ", name, " failed");
  std::unique_ptr<nifti_image, void (*)(nifti_image*)> owner(nim, nifti_image_free);
  kivImageInfo info;
  if (!NiftiImageToImageInfo(&info, nim) || !CheckNiftiGeometry(info, name)) return false;
  const DatatypeRow* row = FindNiftiDatatype(nim->datatype);
  const int count = info.GetNumberOfPixels();
  if (row == nullptr) return PrintError("Open nifti image ", name, " failed: voxel type ", nim->datatype, " is not supported");
  if (elements == nullptr || elementBytes != static_cast<std::size_t>(count) * row->bytes)
    return PrintError("Open nifti image ", name, " failed: ", elementBytes, " bytes of voxels for ", count, " voxels of ",
                      row->bytes, " bytes");
  std::unique_ptr<short[]> buffer(new (std::nothrow) short[count]);
  if (!buffer) return PrintError("Open nifti image ", name, " failed: out of memory for ", count, " voxels");
  kivIntensityMapping mapping;
  if (!ConvertStoredVoxels(elements, row->stored, count, info.m_fSlope, info.m_fIntercept, role, name, buffer.get(),
                           &mapping))
    return false;
  // As from a file: options given in intensities (-window) reach the voxels through the mapping.
  info.m_dIntensityScale = mapping.scale;
  info.m_dIntensityOffset = mapping.offset;
  AdoptConvertedVoxels(image, std::move(buffer), &info, &kept);
  return true;
}

bool WriteNiftiImage(const kivImageDataT<short>* image, unsigned short dataType, std::string name) {
  return WriteNiftiImageT(image, dataType, name);
}

bool WriteNiftiImage(const kivImageDataT<float>* image, unsigned short dataType, std::string name) {
  return WriteNiftiImageT(image, dataType, name);
}
