#include "io/kivItkImageIO.h"

#include <dlfcn.h>
#include <libdeflate.h>
#include <unistd.h>
#include <itkMetaImageIO.h>
#include <itkMultiThreaderBase.h>
#include <itkNrrdImageIO.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivDicomSeriesModule.h"
#include "io/kivFileNameUtils.h"
#include "io/kivItkFault.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivStringUtils.h"

namespace {

// World axes of ITK's files point left and posterior where ours point right and anterior.
constexpr float kLpsToRas[3] = {-1.f, -1.f, 1.f};
constexpr unsigned kMostDimensions = 4;

// ITK reports faults as exceptions and its warnings straight to stderr; here every fault becomes
// one error line, and its warnings stay unprinted.
void SilenceItkWarnings() {
  static const bool silenced = (itk::Object::GlobalWarningDisplayOff(), true);
  (void)silenced;
}

std::optional<kivStoredType> StoredTypeOf(itk::IOComponentEnum component, std::size_t bytes) {
  using C = itk::IOComponentEnum;
  const bool isSigned = component == C::CHAR || component == C::SHORT || component == C::INT || component == C::LONG ||
                        component == C::LONGLONG;
  if (component == C::FLOAT) return kivStoredType::Float32;
  if (component == C::DOUBLE) return kivStoredType::Float64;
  if (component == C::UNKNOWNCOMPONENTTYPE || component == C::LDOUBLE) return std::nullopt;
  switch (bytes) {
    case 1: return isSigned ? kivStoredType::Int8 : kivStoredType::UInt8;
    case 2: return isSigned ? kivStoredType::Int16 : kivStoredType::UInt16;
    case 4: return isSigned ? kivStoredType::Int32 : kivStoredType::UInt32;
    case 8: return isSigned ? kivStoredType::Int64 : kivStoredType::UInt64;
    default: return std::nullopt;
  }
}

// What ITK read of a file's world, in its own terms: sizes, spacings and origin (mm), direction
// (row-major, column j: axis j), all in LPS.
struct ItkWorld {
  unsigned nDimensions = 3;
  int size[4] = {1, 1, 1, 1};
  double spacing[4] = {1, 1, 1, 1};
  double origin[4] = {0, 0, 0, 0};
  double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The volume's geometry from ITK's world, through the geometry rule every reader uses; the world
// itself is kept for the writers of ITK's formats.
bool ImageInfoFromItkWorld(const ItkWorld& w, const std::string& fileType, const std::string& name,
                           kivImageInfo* info) {
  double count = 1;
  for (int i = 0; i < 4; ++i) count *= w.size[i];
  if (count > 2147483647.0)
    return PrintError("Open image ", name, " failed: ", count, " voxels exceed the supported maximum of 2147483647");
  for (double v : w.spacing)
    if (!std::isfinite(v) || v <= 0) return PrintError("Open image ", name, " failed: a spacing is not positive and finite");
  info->m_strFileName = name;
  info->m_strFileType = fileType;
  info->m_iDimension = static_cast<int>(w.nDimensions);
  for (int i = 0; i < 4; ++i) info->m_iSize[i] = w.size[i];
  if (w.nDimensions == 4) info->m_fSpacing[3] = static_cast<float>(w.spacing[3]);
  float matrix[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix[4 * r + c] = kLpsToRas[r] * static_cast<float>(w.direction[3 * r + c] * w.spacing[c]);
    matrix[4 * r + 3] = kLpsToRas[r] * static_cast<float>(w.origin[r]);
  }
  info->SetGridToWorldMatrix(matrix);
  for (float v : info->m_fImageToWorldMatrix)
    if (!std::isfinite(v)) return PrintError("Open image ", name, " failed: the grid-to-world matrix is not finite");
  for (float v : info->m_fWorldToImageMatrix)
    if (!std::isfinite(v)) return PrintError("Open image ", name, " failed: the grid-to-world matrix is not invertible");

  kivImageInfo::FileGeometry& g = info->m_FileGeometry;
  g = kivImageInfo::FileGeometry();
  g.bWorld = true;
  std::memcpy(g.worldOrigin, w.origin, sizeof(g.worldOrigin));
  std::memcpy(g.worldSpacing, w.spacing, sizeof(g.worldSpacing));
  std::memcpy(g.worldDirection, w.direction, sizeof(g.worldDirection));
  std::memcpy(g.iSize, info->m_iSize, sizeof(g.iSize));
  std::memcpy(g.fSpacing, info->m_fSpacing, sizeof(g.fSpacing));
  std::memcpy(g.fQuaternion, info->m_fQuaternion, sizeof(g.fQuaternion));
  return true;
}

// Converts count stored elements (machine order) into buffer, a fresh 16-bit volume with info's
// geometry; the elements may be that buffer itself (16-bit types).
bool TakeStoredVoxels(std::unique_ptr<short[]> buffer, const void* stored, kivStoredType type, int count,
                      kivVoxelRole role, const std::string& name, kivImageInfo* info, kivImageDataT<short>* image) {
  kivIntensityMapping mapping;
  if (!ConvertStoredVoxels(stored, type, count, 1.f, 0.f, role, name, buffer.get(), &mapping)) return false;
  info->m_dIntensityScale = mapping.scale;
  info->m_dIntensityOffset = mapping.offset;
  info->m_usDataType = kivImageInfo::kTypeShort;
  info->m_iByteOfType = 2;
  info->m_fSlope = 1.f;
  info->m_fIntercept = 0.f;
  image->SetImage(buffer.release(), info);
  image->SetImageInfo(info);
  PrintSuccess("open image ", name, " !");
  return true;
}

itk::ImageIOBase::Pointer ImageIOForExtension(const std::string& lowerExt) {
  // ITK registers its object factories and global settings (its singletons) on first use, in a
  // table it does not guard: files read on several threads at once raced there (the thread
  // sanitizer showed it). Every global a read or write of these formats looks up is therefore
  // registered once, here and under a lock, before any reader goes on alone.
  static std::mutex making;
  const std::lock_guard<std::mutex> lock(making);
  static const bool registered = [] {
    SilenceItkWarnings();
    itk::MetaImageIO::New();
    itk::NrrdImageIO::New();
    (void)itk::MetaImageIO::GetDefaultDoublePrecision();
    (void)itk::Object::GetGlobalWarningDisplay();
    (void)itk::MultiThreaderBase::GetGlobalDefaultThreader();
    (void)itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
    (void)itk::MultiThreaderBase::GetGlobalMaximumNumberOfThreads();
    return true;
  }();
  (void)registered;
  if (lowerExt == "mha" || lowerExt == "mhd") return itk::MetaImageIO::New().GetPointer();
  return itk::NrrdImageIO::New().GetPointer();
}

bool ReadItkImageInfo(itk::ImageIOBase* io, const std::string& name, ItkWorld* w, kivStoredType* type) {
  io->SetFileName(name);
  if (!io->CanReadFile(name.c_str()))
    return PrintError("Open image ", name, " failed: its header cannot be read as ", io->GetNameOfClass());
  io->ReadImageInformation();
  if (io->GetNumberOfComponents() != 1)
    return PrintError("Open image ", name, " failed: it holds ", io->GetNumberOfComponents(),
                      " components per voxel; only scalar images are read");
  const std::optional<kivStoredType> stored = StoredTypeOf(io->GetComponentType(), io->GetComponentSize());
  if (!stored)
    return PrintError("Open image ", name, " failed: its element type ",
                      itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType()), " is not read");
  *type = *stored;
  w->nDimensions = io->GetNumberOfDimensions();
  if (w->nDimensions < 2 || w->nDimensions > kMostDimensions)
    return PrintError("Open image ", name, " failed: ", w->nDimensions, " dimensions; 2 to 4 are read");
  for (unsigned i = 0; i < w->nDimensions; ++i) {
    w->size[i] = static_cast<int>(io->GetDimensions(i));
    w->spacing[i] = io->GetSpacing(i);
    w->origin[i] = io->GetOrigin(i);
    if (i >= 3) continue;
    const std::vector<double> axis = io->GetDirection(i);
    for (unsigned r = 0; r < 3 && r < axis.size(); ++r) w->direction[3 * r + i] = axis[r];
  }
  return true;
}

}  // namespace

bool ReadItkImage(kivImageDataT<short>* image, const std::string& name, kivVoxelRole role) {
  if (image == nullptr) return PrintError("Open image ", name, " failed: no volume to read into");
  std::string ext = GetFileExtension(name);
  ToLowerCase(ext);
  try {
    itk::ImageIOBase::Pointer io = ImageIOForExtension(ext);
    ItkWorld w;
    kivStoredType type = kivStoredType::Int16;
    if (!ReadItkImageInfo(io.GetPointer(), name, &w, &type)) return false;
    kivImageInfo info;
    if (!ImageInfoFromItkWorld(w, ext == "mha" || ext == "mhd" ? "mha" : "nrrd", name, &info)) return false;
    const int count = info.GetNumberOfPixels();
    itk::ImageIORegion region(w.nDimensions);
    for (unsigned i = 0; i < w.nDimensions; ++i) {
      region.SetIndex(i, 0);
      region.SetSize(i, static_cast<itk::SizeValueType>(w.size[i]));
    }
    io->SetIORegion(region);
    // 16-bit elements are read into the volume's own buffer and converted in place.
    const bool inPlace = BytesOfStoredType(type) == 2;
    std::unique_ptr<short[]> buffer(new (std::nothrow) short[static_cast<std::size_t>(count)]);
    std::optional<kivHolderScope> copyPlace;
    if (!inPlace) copyPlace.emplace(ConversionCopyLimit());
    const std::size_t bytes = static_cast<std::size_t>(count) * BytesOfStoredType(type);
    std::unique_ptr<unsigned char[]> elements(inPlace ? nullptr : new (std::nothrow) unsigned char[bytes]);
    if (!buffer || (!inPlace && !elements))
      return PrintError("Open image ", name, " failed: out of memory for ", count, " voxels");
    void* stored = inPlace ? static_cast<void*>(buffer.get()) : static_cast<void*>(elements.get());
    // MetaIO reads a file that ends before its voxels (or whose compressed stream does) without a
    // word, leaving the rest of the buffer as it was. So it reads twice over two fills: the bytes the
    // file gave are the same both times, any it did not give differ.
    const bool meta = ext == "mha" || ext == "mhd";
    if (meta) std::memset(stored, 0x00, bytes);
    io->Read(stored);
    if (meta) {
      const std::uint32_t firstRead = libdeflate_crc32(0, stored, bytes);
      std::memset(stored, 0xff, bytes);
      io->Read(stored);
      if (libdeflate_crc32(0, stored, bytes) != firstRead)
        return PrintError("Open image ", name, " failed: the file ends before its voxel data");
    }
    return TakeStoredVoxels(std::move(buffer), stored, type, count, role, name, &info, image);
  } catch (const itk::ExceptionObject& e) {
    return PrintError("Open image ", name, " failed: ", FirstLineOfItkFault(e));
  } catch (const std::bad_alloc&) {
    return PrintError("Open image ", name, " failed: out of memory");
  }
}

namespace {

constexpr char kDicomModuleName[] = "libkiv_dicom.so";

struct DicomModule {
  kivDicomReadSeriesFunction read = nullptr;
  kivDicomFreeSeriesFunction free = nullptr;
  std::string fault;  // why no module was loaded
};

// The folder of path, with its last slash; empty for a bare name.
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The module is looked for next to the program, next to the library holding this code (the Python
// package's module), and where the build made it; it is loaded once and kept.
const DicomModule& LoadDicomModule() {
  static const DicomModule module = [] {
    DicomModule m;
    std::vector<std::string> candidates;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) candidates.push_back(FolderOf(std::string(self, static_cast<std::size_t>(n))) + kDicomModuleName);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LoadDicomModule), &info) != 0 && info.dli_fname != nullptr &&
        !FolderOf(info.dli_fname).empty())
      candidates.push_back(FolderOf(info.dli_fname) + kDicomModuleName);
#ifdef KIV_DICOM_MODULE_BUILD_PATH
    candidates.push_back(KIV_DICOM_MODULE_BUILD_PATH);
#endif
    for (const std::string& path : candidates) {
      if (access(path.c_str(), F_OK) != 0) continue;
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = dlerror();
        m.fault = why != nullptr ? why : path + " cannot be loaded";
        continue;
      }
      m.read = reinterpret_cast<kivDicomReadSeriesFunction>(dlsym(handle, "kivDicomReadSeries"));
      m.free = reinterpret_cast<kivDicomFreeSeriesFunction>(dlsym(handle, "kivDicomFreeSeries"));
      if (m.read != nullptr && m.free != nullptr) return m;
      m.read = nullptr;
      m.free = nullptr;
      m.fault = path + " is not the DICOM reader module";
    }
    if (m.fault.empty()) m.fault = std::string(kDicomModuleName) + " is not installed next to the program";
    return m;
  }();
  return module;
}

}  // namespace

bool ReadDicomSeries(kivImageDataT<short>* image, const std::string& folder, kivVoxelRole role) {
  if (image == nullptr) return PrintError("Open image ", folder, " failed: no volume to read into");
  const DicomModule& module = LoadDicomModule();
  if (module.read == nullptr) return PrintError("Open image ", folder, " failed: DICOM series cannot be read: ", module.fault);
  kivHolderScope copyPlace(ConversionCopyLimit());
  kivDicomSeriesVolume volume{};
  char reason[1024] = {0};
  if (module.read(folder.c_str(), &volume, reason, static_cast<int>(sizeof(reason))) != 0)
    return PrintError("Open image ", folder, " failed: ", reason);
  // The module's float volume lives until this scope ends, after the conversion.
  std::unique_ptr<kivDicomSeriesVolume, kivDicomFreeSeriesFunction> held(&volume, module.free);
  ItkWorld w;
  for (int i = 0; i < 3; ++i) {
    w.size[i] = volume.size[i];
    w.spacing[i] = volume.spacing[i];
    w.origin[i] = volume.origin[i];
  }
  std::memcpy(w.direction, volume.direction, sizeof(w.direction));
  kivImageInfo info;
  if (!ImageInfoFromItkWorld(w, "dicom", folder, &info)) return false;
  const int count = info.GetNumberOfPixels();
  std::unique_ptr<short[]> buffer(new (std::nothrow) short[static_cast<std::size_t>(count)]);
  if (!buffer) return PrintError("Open image ", folder, " failed: out of memory for ", count, " voxels");
  return TakeStoredVoxels(std::move(buffer), volume.voxels, kivStoredType::Float32, count, role, folder, &info, image);
}

namespace {

// ITK's world for the volume: as read, while it lies on the grid it was read for, else from the
// grid-to-world matrix.
ItkWorld ItkWorldOf(const kivImageInfo& info) {
  ItkWorld w;
  w.nDimensions = info.m_iDimension < 3 ? 3 : static_cast<unsigned>(info.m_iDimension);
  for (int i = 0; i < 4; ++i) w.size[i] = info.m_iSize[i];
  w.spacing[3] = info.m_fSpacing[3];
  w.origin[3] = 0;
  const kivImageInfo::FileGeometry& g = info.m_FileGeometry;
  if (info.HasFileGeometryOfGrid() && g.bWorld) {
    std::memcpy(w.origin, g.worldOrigin, sizeof(g.worldOrigin));
    std::memcpy(w.spacing, g.worldSpacing, sizeof(g.worldSpacing));
    std::memcpy(w.direction, g.worldDirection, sizeof(g.worldDirection));
    return w;
  }
  const float* a = info.m_fImageToWorldMatrix;
  for (int c = 0; c < 3; ++c) w.spacing[c] = info.m_fSpacing[c];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) w.direction[3 * r + c] = kLpsToRas[r] * a[4 * r + c] / w.spacing[c];
    w.origin[r] = kLpsToRas[r] * a[4 * r + 3];
  }
  return w;
}

template <typename T>
bool WriteItkImageT(const kivImageDataT<T>* image, unsigned short dataType, const std::string& name) {
  if (image == nullptr) return false;
  if (WidthForCode<T>(dataType) == 0)
    return PrintError("Save image ", name, " failed: data type code ", dataType, " does not match the ",
                      8 * sizeof(T), "-bit voxels of the volume");
  const kivImageInfo* info = image->GetInfo();
  if (IsRescaling(info->m_fSlope, info->m_fIntercept))
    return PrintError("Save image ", name, " failed: the volume holds scaled values, which this format cannot store");
  if (image->GetNumberOfPixels() <= 0) return PrintError("Save image ", name, " failed: the volume holds no voxels");
  std::string ext = GetFileExtension(name);
  ToLowerCase(ext);
  const ItkWorld w = ItkWorldOf(*info);
  kivAtomicFileWrite file(name);
  if (file.Path().empty()) return PrintError("Save image ", name, " failed: the file cannot be created");
  try {
    itk::ImageIOBase::Pointer io = ImageIOForExtension(ext);
    io->SetNumberOfDimensions(w.nDimensions);
    itk::ImageIORegion region(w.nDimensions);
    for (unsigned i = 0; i < w.nDimensions; ++i) {
      io->SetDimensions(i, static_cast<itk::SizeValueType>(w.size[i]));
      io->SetSpacing(i, w.spacing[i]);
      io->SetOrigin(i, w.origin[i]);
      std::vector<double> axis(w.nDimensions, 0.0);
      if (i < 3) {
        for (unsigned r = 0; r < 3; ++r) axis[r] = w.direction[3 * r + i];
      } else {
        axis[i] = 1.0;
      }
      io->SetDirection(i, axis);
      region.SetIndex(i, 0);
      region.SetSize(i, static_cast<itk::SizeValueType>(w.size[i]));
    }
    io->SetPixelType(itk::IOPixelEnum::SCALAR);
    io->SetNumberOfComponents(1);
    io->SetComponentType(std::is_same_v<T, short> ? itk::IOComponentEnum::SHORT : itk::IOComponentEnum::FLOAT);
    io->SetUseCompression(true);
    io->SetFileName(file.Path());
    io->SetIORegion(region);
    io->Write(image->GetImageData());
  } catch (const itk::ExceptionObject& e) {
    return PrintError("Save image ", name, " failed: ", FirstLineOfItkFault(e));
  } catch (const std::bad_alloc&) {
    return PrintError("Save image ", name, " failed: out of memory");
  }
  if (!file.Commit()) return false;
  PrintSuccess("Save image ", name);
  return true;
}

}  // namespace

bool WriteItkImage(const kivImageDataT<short>* image, unsigned short dataType, const std::string& name) {
  return WriteItkImageT(image, dataType, name);
}

bool WriteItkImage(const kivImageDataT<float>* image, unsigned short dataType, const std::string& name) {
  return WriteItkImageT(image, dataType, name);
}
