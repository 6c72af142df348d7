// Test helper: writes the files of other tools with ITK's own writers, and reads back what ITK
// sees, so the format tests compare against ITK rather than against this project's adapter.
//   kiv_itk_files convert IN OUT             IN (read by this project) written by ITK as OUT
//                                            (.mha, .mhd, .nrrd or .nhdr, by extension)
//   kiv_itk_files dicom IN FOLDER SLOPE INTERCEPT [SERIES]
//                                            IN as a CT series of slices, stored (v - INTERCEPT) / SLOPE
//   kiv_itk_files oblique IN OUT DEGREES     IN rotated about its first voxel by DEGREES about z and x
//                                            (voxels unchanged), written by this project
//   kiv_itk_files info FILE                  size, spacing, origin and direction as ITK reads FILE
// Geometry is converted here on its own (ITK's axes point left and posterior, this project's right
// and anterior), not through the adapter under test.

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageSeriesWriter.h>
#include <itkMetaDataObject.h>
#include <itkMetaImageIO.h>
#include <itkNrrdImageIO.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"

namespace {

using Volume = itk::Image<short, 3>;
constexpr double kFlip[3] = {-1, -1, 1};

itk::ImageIOBase::Pointer IoFor(const std::string& name) {
  const std::string ext = name.substr(name.rfind('.') + 1);
  if (ext == "mha" || ext == "mhd") return itk::MetaImageIO::New().GetPointer();
  return itk::NrrdImageIO::New().GetPointer();
}

Volume::Pointer ToItk(const kivImageDataT<short>& image) {
  const kivImageInfo* info = image.GetInfo();
  Volume::Pointer v = Volume::New();
  Volume::SizeType size;
  Volume::SpacingType spacing;
  Volume::PointType origin;
  Volume::DirectionType direction;
  for (int c = 0; c < 3; ++c) {
    size[c] = info->m_iSize[c];
    const float* a = info->m_fImageToWorldMatrix;
    spacing[c] = std::sqrt(double(a[c]) * a[c] + double(a[4 + c]) * a[4 + c] + double(a[8 + c]) * a[8 + c]);
    for (int r = 0; r < 3; ++r) direction[r][c] = kFlip[r] * a[4 * r + c] / spacing[c];
    origin[c] = kFlip[c] * a[4 * c + 3];
  }
  v->SetRegions(size);
  v->SetSpacing(spacing);
  v->SetOrigin(origin);
  v->SetDirection(direction);
  v->Allocate();
  std::memcpy(v->GetBufferPointer(), image.GetImageData(), sizeof(short) * image.GetNumberOfPixels());
  return v;
}

int Convert(const std::string& in, const std::string& out) {
  kivImageDataT<short> image;
  if (!OpenImageFile(&image, in)) return 1;
  itk::ImageFileWriter<Volume>::Pointer writer = itk::ImageFileWriter<Volume>::New();
  writer->SetImageIO(IoFor(out));
  writer->SetFileName(out);
  writer->SetInput(ToItk(image));
  writer->Update();
  return 0;
}

void Set(itk::MetaDataDictionary& d, const char* tag, const std::string& value) {
  itk::EncapsulateMetaData<std::string>(d, tag, value);
}

std::string Numbers(const double* v, int n) {
  std::string s;
  char buf[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), "%s%.10g", i ? "\\" : "", v[i]);
    s += buf;
  }
  return s;
}

// One file per slice with its own position, the orientation of the volume and the rescale pair.
// ITK's GDCM writer stores float slices as (v - intercept) / slope under the pair given.
int Dicom(const std::string& in, const std::string& folder, double slope, double intercept, const std::string& series) {
  kivImageDataT<short> image;
  if (!OpenImageFile(&image, in)) return 1;
  Volume::Pointer shorts = ToItk(image);
  using Floats = itk::Image<float, 3>;
  Floats::Pointer v = Floats::New();
  v->SetRegions(shorts->GetLargestPossibleRegion());
  v->CopyInformation(shorts);
  v->Allocate();
  for (int i = 0; i < image.GetNumberOfPixels(); ++i) v->GetBufferPointer()[i] = shorts->GetBufferPointer()[i];
  const Floats::DirectionType d = v->GetDirection();
  const int nz = static_cast<int>(v->GetLargestPossibleRegion().GetSize()[2]);
  std::vector<itk::MetaDataDictionary> slices(nz);
  std::vector<std::string> names;
  const std::string study = "1.2.826.0.1.3680043.2.1125.1";
  for (int z = 0; z < nz; ++z) {
    itk::MetaDataDictionary& dict = slices[z];
    Floats::IndexType index = {{0, 0, z}};
    Floats::PointType position;
    v->TransformIndexToPhysicalPoint(index, position);
    const double ipp[3] = {position[0], position[1], position[2]};
    const double iop[6] = {d[0][0], d[1][0], d[2][0], d[0][1], d[1][1], d[2][1]};
    const double spacing[2] = {v->GetSpacing()[1], v->GetSpacing()[0]};
    const double rescale[2] = {intercept, slope};
    Set(dict, "0008|0060", "CT");
    Set(dict, "0008|0016", "1.2.840.10008.5.1.4.1.1.2");
    Set(dict, "0028|0004", "MONOCHROME2");
    Set(dict, "0028|0100", "16");
    Set(dict, "0028|0101", "16");
    Set(dict, "0028|0102", "15");
    Set(dict, "0028|0103", "1");
    Set(dict, "0020|000d", study);
    Set(dict, "0020|000e", study + "." + series);
    Set(dict, "0020|0013", std::to_string(z + 1));
    Set(dict, "0020|0032", Numbers(ipp, 3));
    Set(dict, "0020|0037", Numbers(iop, 6));
    Set(dict, "0028|0030", Numbers(spacing, 2));
    Set(dict, "0018|0050", Numbers(&v->GetSpacing()[2], 1));
    Set(dict, "0028|1052", Numbers(rescale, 1));
    Set(dict, "0028|1053", Numbers(rescale + 1, 1));
    // Names out of slice order: the reader must sort by position.
    names.push_back(folder + "/slice" + series + "_" + std::to_string(1000 + (z * 7) % nz) + ".dcm");
  }
  itk::GDCMImageIO::Pointer io = itk::GDCMImageIO::New();
  io->KeepOriginalUIDOn();
  using Writer = itk::ImageSeriesWriter<Floats, itk::Image<float, 2>>;
  Writer::Pointer writer = Writer::New();
  writer->SetInput(v);
  writer->SetImageIO(io);
  writer->SetFileNames(names);
  std::vector<itk::MetaDataDictionary*> pointers;
  for (auto& s : slices) pointers.push_back(&s);
  writer->SetMetaDataDictionaryArray(&pointers);
  writer->Update();
  return 0;
}

int Oblique(const std::string& in, const std::string& out, double degrees) {
  kivImageDataT<short> image;
  if (!OpenImageFile(&image, in)) return 1;
  kivImageInfo info = *image.GetInfo();
  const double t = degrees * M_PI / 180;
  const double rz[9] = {std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1};
  const double rx[9] = {1, 0, 0, 0, std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t)};
  double r[9] = {0};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += rz[3 * i + k] * rx[3 * k + j];
  float m[16];
  std::memcpy(m, info.m_fImageToWorldMatrix, sizeof(m));
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += r[3 * i + k] * info.m_fImageToWorldMatrix[4 * k + c];
      m[4 * i + c] = static_cast<float>(sum);
    }
  info.m_FileGeometry = kivImageInfo::FileGeometry();
  info.SetGridToWorldMatrix(m);
  image.SetImageInfo(&info);
  return SaveImageFile(&image, out) ? 0 : 1;
}

int Info(const std::string& name) {
  itk::ImageFileReader<Volume>::Pointer reader = itk::ImageFileReader<Volume>::New();
  reader->SetImageIO(IoFor(name));
  reader->SetFileName(name);
  reader->UpdateOutputInformation();
  Volume* v = reader->GetOutput();
  const auto size = v->GetLargestPossibleRegion().GetSize();
  std::printf("size %lu %lu %lu\n", size[0], size[1], size[2]);
  std::printf("spacing %.17g %.17g %.17g\n", v->GetSpacing()[0], v->GetSpacing()[1], v->GetSpacing()[2]);
  std::printf("origin %.17g %.17g %.17g\n", v->GetOrigin()[0], v->GetOrigin()[1], v->GetOrigin()[2]);
  std::printf("direction");
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) std::printf(" %.17g", v->GetDirection()[r][c]);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  try {
    if (verb == "convert" && argc == 4) return Convert(argv[2], argv[3]);
    if (verb == "dicom" && (argc == 6 || argc == 7))
      return Dicom(argv[2], argv[3], std::atof(argv[4]), std::atof(argv[5]), argc == 7 ? argv[6] : "1");
    if (verb == "oblique" && argc == 5) return Oblique(argv[2], argv[3], std::atof(argv[4]));
    if (verb == "info" && argc == 3) return Info(argv[2]);
  } catch (const itk::ExceptionObject& e) {
    std::fprintf(stderr, "%s\n", e.GetDescription());
    return 1;
  }
  std::fprintf(stderr, "usage: kiv_itk_files convert|dicom|oblique|info ...\n");
  return 2;
}
