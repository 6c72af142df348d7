#include "app/kivFusionOutputs.h"

#include "image/kivImageDataT.h"
#include "io/kivFileNameUtils.h"
#include "io/kivImageFileIO.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivStringUtils.h"

namespace {
constexpr unsigned short kFloatTypeCode = 64;
}

bool SavePosteriorImage(const kivImageDataT<double>* posterior, const std::string& prefix,
                        short labelValue) {
  // Prefix "out" and label 500 give "out_500", which also names the volume in the error messages.
  const std::string name = prefix + "_" + std::to_string(labelValue);
  if (posterior == nullptr || posterior->IsEmpty())
    return PrintError("no posterior image to save as ", name);
  int size[4];
  float spacing[4];
  posterior->GetImageSize(size[0], size[1], size[2], size[3]);
  posterior->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  kivImageDataT<float> image;
  if (!image.NewImage(posterior->GetDimension(), size, spacing, posterior->GetInfo()) ||
      image.IsEmpty())
    return PrintError("cannot allocate the posterior image ", name);
  image.SetDataType(kFloatTypeCode);
  const int n = posterior->GetNumberOfPixels();
  // Raw buffers on purpose: one conversion pass without the virtual accessors.
  const double* in = posterior->GetImageData();
  float* out = image.GetImageData();
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
  return SaveImageFile(&image, name);
}

bool SavePosteriorImage(kivImageDataT<float>* posterior, const std::string& prefix, short labelValue) {
  return SavePosteriorImageAs(posterior, prefix + "_" + std::to_string(labelValue));
}

bool SavePosteriorImageAs(kivImageDataT<float>* posterior, const std::string& fileName) {
  if (posterior == nullptr || posterior->IsEmpty())
    return PrintError("no posterior image to save as ", fileName);
  posterior->SetDataType(kFloatTypeCode);
  return SaveImageFile(posterior, fileName);
}

std::string PosteriorOutputName(const std::string& prefix, const std::string& pattern, short value,
                                const std::string& outputFormat) {
  if (!pattern.empty()) return CompletedImageFileName(FormatIntegerPattern(pattern, value), outputFormat);
  const std::string label = "_" + std::to_string(value);
  if (CompletedImageFileName(prefix) == prefix) {
    const std::string stem = GetFileNameWithoutExtension(prefix);
    return stem + label + prefix.substr(stem.size());
  }
  return CompletedImageFileName(prefix + label, outputFormat);
}

bool CheckOutputFormatWritable(const std::string& name) {
  // Formats users name outputs in; the writers' own (NIfTI, GIPL, ...) complete to themselves.
  static const char* const kImageExtensions[] = {"mha", "mhd", "nrrd", "nhdr", "hdr", "img", "mnc", "mgz",
                                                 "mgh", "vtk", "vti", "tif", "tiff", "dcm", "png", "jpg"};
  if (CompletedImageFileName(name) == name) return true;
  std::string ext = GetFileExtension(name);
  ToLowerCase(ext);
  for (const char* known : kImageExtensions)
    if (ext == known)
      return PrintError("output ", name, ": the tool cannot write .", ext,
                        " files; name the output .nii.gz, .nii, .gipl, .mha or .nrrd");
  return true;
}

// Works in place. A scale of 1 or less changes nothing, which also keeps zero out of the division.
// With scale 10, 5009 becomes 500 and -7 becomes 0.
void DivideLabels(kivImageDataT<short>* labels, int scale) {
  if (scale <= 1) return;
  const int n = labels->GetNumberOfPixels();
  // Raw buffer on purpose: one pass; integer division rounds towards zero.
  short* p = labels->GetImageData();
  ParallelFor(n, 1 << 16, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) p[i] = static_cast<short>(p[i] / scale);
  });
}
