#include "io/kivDicomSeriesModule.h"

#include <gdcmTrace.h>
#include <itkGDCMImageIO.h>
#include <itkGDCMSeriesFileNames.h>
#include <itkImage.h>
#include <itkImageSeriesReader.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "io/kivItkFault.h"

namespace {

using Volume = itk::Image<float, 3>;

void SetError(const std::string& text, char* error, int errorBytes) {
  if (error != nullptr && errorBytes > 0) std::snprintf(error, static_cast<std::size_t>(errorBytes), "%s", text.c_str());
}

// The series of folder as GDCM groups them; false with the reason when there is not exactly one.
bool FindOneDicomSeries(const std::string& folder, std::vector<std::string>* files, std::string* reason) {
  itk::GDCMSeriesFileNames::Pointer names = itk::GDCMSeriesFileNames::New();
  names->SetUseSeriesDetails(true);
  names->SetDirectory(folder);
  const std::vector<std::string> series = names->GetSeriesUIDs();
  if (series.empty()) {
    *reason = "the folder holds no DICOM series";
    return false;
  }
  if (series.size() > 1) {
    std::string list;
    for (const std::string& uid : series)
      list += (list.empty() ? "" : ", ") + uid + " (" + std::to_string(names->GetFileNames(uid).size()) + " files)";
    *reason = "the folder holds " + std::to_string(series.size()) + " DICOM series, give a folder with one: " + list;
    return false;
  }
  *files = names->GetFileNames(series.front());
  return true;
}

}  // namespace

int kivDicomReadSeries(const char* folder, kivDicomSeriesVolume* volume, char* error, int errorBytes) {
  // ITK's and GDCM's warnings (uneven slice gaps and the like) would go straight to stderr.
  static const bool silenced = (itk::Object::GlobalWarningDisplayOff(), gdcm::Trace::WarningOff(),
                                gdcm::Trace::DebugOff(), true);
  (void)silenced;
  try {
    std::vector<std::string> files;
    std::string reason;
    if (!FindOneDicomSeries(folder, &files, &reason)) {
      SetError(reason, error, errorBytes);
      return 1;
    }
    // Floats hold every rescaled value of 16-bit slices exactly; the caller's conversion rule decides.
    itk::ImageSeriesReader<Volume>::Pointer reader = itk::ImageSeriesReader<Volume>::New();
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileNames(files);
    reader->Update();
    Volume::Pointer image = reader->GetOutput();
    for (int i = 0; i < 3; ++i) {
      volume->size[i] = static_cast<int>(image->GetLargestPossibleRegion().GetSize()[i]);
      volume->spacing[i] = image->GetSpacing()[i];
      volume->origin[i] = image->GetOrigin()[i];
      for (int r = 0; r < 3; ++r) volume->direction[3 * r + i] = image->GetDirection()[r][i];
    }
    volume->voxels = image->GetBufferPointer();
    // The volume keeps the image's buffer alive through one reference of its own.
    image->Register();
    volume->handle = image.GetPointer();
    return 0;
  } catch (const itk::ExceptionObject& e) {
    SetError(FirstLineOfItkFault(e), error, errorBytes);
  } catch (const std::bad_alloc&) {
    SetError("out of memory", error, errorBytes);
  }
  return 1;
}

void kivDicomFreeSeries(kivDicomSeriesVolume* volume) {
  if (volume == nullptr || volume->handle == nullptr) return;
  static_cast<Volume*>(volume->handle)->UnRegister();
  volume->handle = nullptr;
  volume->voxels = nullptr;
}
