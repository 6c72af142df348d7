#include "modelling/kivImageModelingBaseT.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// Clamps a continuous index into [0, size - 1]; NaN goes to 0, so no later cast to int is undefined.
float ClampIndex(float v, int size) {
  // The negated comparison is deliberate: NaN fails every comparison, so it takes this branch
  // together with the negative values, which v < 0 would not achieve.
  if (!(v >= 0.f)) return 0.f;
  const float top = static_cast<float>(size - 1);
  return v > top ? top : v;
}

// Reflects a coordinate into [0, size - 1] without repeating the border voxel; the reflection has
// period 2 (size - 1), so one fmod replaces the repeated reflections.
float MirrorIndex(float v, int size) {
  // A single voxel gives a period of 0, for which fmod returns NaN, so that case and non-finite
  // input leave before the division.
  if (size <= 1 || !std::isfinite(v)) return 0.f;
  const float top = static_cast<float>(size - 1);
  if (v >= 0.f && v <= top) return v;
  // Reflection about 0 is symmetric, so the sign can be dropped first. With size 5 the period is
  // 8: -1 becomes 1, 5 stays 5 and folds to 8 - 5 = 3, and 9 becomes 1.
  v = std::fmod(std::fabs(v), 2.f * top);
  return v > top ? 2.f * top - v : v;
}

// The voxel nearest to a continuous index, clamped into the grid of sizes n. Clamping before rounding
// reads the same voxel as rounding before clamping, and keeps Round's int conversion defined for
// far-away points.
template <typename PixelType>
PixelType NearestClampedVoxel(const kivImageDataT<PixelType>& image, const int n[4], float x, float y, float z,
                              float t) {
  return image.GetPixelGreyscaleClamped(Round(ClampIndex(x, n[0])), Round(ClampIndex(y, n[1])),
                                        Round(ClampIndex(z, n[2])), Round(ClampIndex(t, n[3])));
}

// Largest (or smallest) gradient magnitude over the grid points, through the model's own lookups.
template <typename Model, typename PixelType>
float ExtremeGradientMagnitude(Model& model, const kivImageDataT<PixelType>& image, bool largest) {
  int n[4];
  image.GetImageSize(n[0], n[1], n[2], n[3]);
  // Magnitudes are never negative, so 0 can seed the maximum. The minimum needs a real sample,
  // here the first voxel, because a seed of 0 would win every comparison.
  float best = largest ? 0.f : model.GetPixelGradientMagnitude(0.f, 0.f, 0.f, 0.f);
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          // Each magnitude costs two value lookups per image axis, so a 3D image takes six lookups
          // for every voxel; callers should keep the result rather than ask again.
          const float g = model.GetPixelGradientMagnitude(x, y, z, t);
          best = largest ? std::max(best, g) : std::min(best, g);
        }
  return best;
}

}  // namespace

// Stores only the pointer, so the image has to outlive its use here. A null image detaches the
// model: the gradient and resampling methods test for it, but GetPixelFloatValueWithCheck,
// GetPixelFloatValue and GetPixelFloatValueMirror dereference the pointer directly.
template <typename PixelType, typename ComputeType>
void kivImageModelingBaseT<PixelType, ComputeType>::SetImage(kivImageDataT<PixelType>* image) {
  m_pImage = image;
}

template <typename PixelType, typename ComputeType>
kivImageDataT<PixelType>* kivImageModelingBaseT<PixelType, ComputeType>::GetImage() {
  return m_pImage;
}

// The clone shares the image instead of copying it, so an in-place resampling through one model is
// seen by the other. A derived class has to override this to create its own type, as the linear
// model does.
template <typename PixelType, typename ComputeType>
kivImageModelingBaseT<PixelType, ComputeType>* kivImageModelingBaseT<PixelType, ComputeType>::CloneTo(
    kivImageModelingBaseT** dst) const {
  if (dst == nullptr) return nullptr;
  *dst = new kivImageModelingBaseT<PixelType, ComputeType>();
  (*dst)->SetImage(m_pImage);
  return *dst;
}

// Clamps on all four axes before rounding: on an axis of size 10, -3 reads voxel 0 and 12 reads
// voxel 9. The clamping covers coordinates only; an image must already be set.
template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValueWithCheck(float x, float y, float z,
                                                                                      float t) {
  int n[4];
  m_pImage->GetImageSize(n[0], n[1], n[2], n[3]);
  return static_cast<ComputeType>(NearestClampedVoxel(*m_pImage, n, x, y, z, t));
}

// Axes at and above the image's dimension do not matter for a lookup; they read index 0 so that a
// stray z or t of a lower-dimensional image never leaves the buffer.
template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValue(float x, float y, float z, float t) {
  const int dim = m_pImage->GetDimension();
  // Rounding is not followed by a clamp, so the caller has to keep the used axes in range. On an
  // axis of size 10, 9.4 reads voxel 9 while 9.6 would round to index 10, past the end.
  return static_cast<ComputeType>(m_pImage->GetPixelGreyscale(Round(x), dim > 1 ? Round(y) : 0,
                                                              dim > 2 ? Round(z) : 0, dim > 3 ? Round(t) : 0));
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValue(float x, float y, float z) {
  const int dim = m_pImage->GetDimension();
  return static_cast<ComputeType>(
      m_pImage->GetPixelGreyscale(Round(x), dim > 1 ? Round(y) : 0, dim > 2 ? Round(z) : 0));
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValue(float x, float y) {
  const int dim = m_pImage->GetDimension();
  return static_cast<ComputeType>(m_pImage->GetPixelGreyscale(Round(x), dim > 1 ? Round(y) : 0));
}

// Differences are taken along the world axes, not the grid axes, so on a rotated grid a single
// component can step across several index axes. GetPartialDifferential is the counterpart that
// follows a grid axis.
template <typename PixelType, typename ComputeType>
void kivImageModelingBaseT<PixelType, ComputeType>::GetPixelGradientWorld(float gradient[4], float x, float y,
                                                                         float z, float t) {
  if (m_pImage == nullptr) {
    PrintError("have not set image before getting gradient");
    return;
  }
  float spacing[4];
  m_pImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  const int dim = std::min(m_pImage->GetDimension(), 4);
  const float p[4] = {x, y, z, t};
  for (int i = 0; i < dim; ++i) {
    const float s = spacing[i];
    // Leaves at the first unusable spacing: components below i are already written, while i and
    // the later ones keep what the caller had in them. Callers should therefore zero the array
    // beforehand.
    if (s <= 0.f) {
      PrintError("get gradient of dimension ", i, " which has ", s, " mm spacing");
      return;
    }
    float a[4] = {p[0], p[1], p[2], p[3]};
    float b[4] = {p[0], p[1], p[2], p[3]};
    // Each sample lies half a spacing from the point, so the pair is s mm apart and dividing by s
    // gives grey values per mm. With a spacing of 2 the samples sit 1 mm to either side, and
    // values 110 and 100 give 5.
    a[i] += s / 2.f;
    b[i] -= s / 2.f;
    gradient[i] = (GetWorldFloatValueAt(a[0], a[1], a[2], a[3]) - GetWorldFloatValueAt(b[0], b[1], b[2], b[3])) / s;
  }
}

template <typename PixelType, typename ComputeType>
void kivImageModelingBaseT<PixelType, ComputeType>::GetPixelGradient(float gradient[4], float x, float y, float z,
                                                                    float t) {
  if (m_pImage == nullptr) {
    PrintError("have not set image before getting gradient");
    return;
  }
  // Converts the parameters in place from index to world coordinates; the local copies change, not
  // the caller's values.
  m_pImage->ImageToWorld(x, y, z, t);
  GetPixelGradientWorld(gradient, x, y, z, t);
}

// The single hook through which gradients, differentials and clamped resampling read a value. It
// forwards to the virtual checked lookup, so overriding that one method, as the linear model does,
// is enough to change them all.
template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValueAt(float x, float y, float z, float t) {
  return GetPixelFloatValueWithCheck(x, y, z, t);
}

template <typename PixelType, typename ComputeType>
float kivImageModelingBaseT<PixelType, ComputeType>::GetPixelGradientMagnitude(float x, float y, float z, float t) {
  // Zeroed because GetPixelGradient can return before writing every component, and the sum below
  // would otherwise read undefined values.
  float g[4] = {0.f, 0.f, 0.f, 0.f};
  GetPixelGradient(g, x, y, z, t);
  // Tested after the gradient call so that the missing image is still reported there, once.
  if (m_pImage == nullptr) return 0.f;
  const int dim = std::min(m_pImage->GetDimension(), 4);
  float sum = 0.f;
  for (int i = 0; i < dim; ++i) sum += g[i] * g[i];
  return std::sqrt(sum);
}

template <typename PixelType, typename ComputeType>
float kivImageModelingBaseT<PixelType, ComputeType>::GetMaxGradientMagnitude() {
  if (m_pImage == nullptr) return PrintError("have not set image before getting gradient"), 0.f;
  return ExtremeGradientMagnitude(*this, *m_pImage, true);
}

template <typename PixelType, typename ComputeType>
float kivImageModelingBaseT<PixelType, ComputeType>::GetMinGradientMagnitude() {
  if (m_pImage == nullptr) return PrintError("have not set image before getting gradient"), 0.f;
  return ExtremeGradientMagnitude(*this, *m_pImage, false);
}

// Steps half a voxel each way along one grid axis in index space, so the two samples are one
// voxel, or spacing[axis] mm, apart. Values 110 and 100 at a spacing of 2 give 5 per mm.
template <typename PixelType, typename ComputeType>
float kivImageModelingBaseT<PixelType, ComputeType>::GetPartialDifferential(int axis, float x, float y, float z,
                                                                           float t) {
  if (m_pImage == nullptr) return PrintError("have not set image before getting partial differential"), 0.f;
  float spacing[4];
  m_pImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  // An axis outside 0..3 has no spacing; it is reported like a zero spacing.
  const float s = (axis >= 0 && axis < 4) ? spacing[axis] : 0.f;
  // Written so that a NaN spacing is refused as well as zero and negative ones. It also has to
  // come before a[axis] is touched, since an axis outside 0..3 would index past the arrays.
  if (!(s > 0.f)) return PrintError("get differential of dimension ", axis, " which has ", s, " mm spacing"), 0.f;
  float a[4] = {x, y, z, t};
  float b[4] = {x, y, z, t};
  a[axis] += 0.5f;
  b[axis] -= 0.5f;
  return (GetPixelFloatValueAt(a[0], a[1], a[2], a[3]) - GetPixelFloatValueAt(b[0], b[1], b[2], b[3])) / s;
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValueWithDefault(ComputeType outside,
                                                                                        float x, float y, float z,
                                                                                        float t) {
  // The inside test comes first because the lookup after it does not clamp. A model without an
  // image answers with the outside value too.
  if (m_pImage == nullptr || !m_pImage->InsideImageWithTolerance(x, y, z, t)) return outside;
  return GetPixelFloatValue(x, y, z, t);
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetWorldFloatValueWithDefault(ComputeType outside,
                                                                                        float x, float y, float z,
                                                                                        float t) {
  // A missing image yields 0 here, not the outside value that GetPixelFloatValueWithDefault
  // returns in the same situation.
  if (m_pImage == nullptr) return 0;
  float p[4] = {x, y, z, t};
  m_pImage->GetInfo()->WorldToImage(p);
  return GetPixelFloatValueWithDefault(outside, p[0], p[1], p[2], p[3]);
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetWorldFloatValueAt(float x, float y, float z, float t) {
  if (m_pImage == nullptr) return 0;
  m_pImage->WorldToImage(x, y, z, t);
  return GetPixelFloatValueAt(x, y, z, t);
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingBaseT<PixelType, ComputeType>::GetPixelFloatValueMirror(float x, float y, float z,
                                                                                   float t) {
  int n[4];
  m_pImage->GetImageSize(n[0], n[1], n[2], n[3]);
  // MirrorIndex leaves every coordinate within [0, size - 1], which is exactly what the unchecked
  // lookup requires, so no further clamp is needed.
  return GetPixelFloatValue(MirrorIndex(x, n[0]), MirrorIndex(y, n[1]), MirrorIndex(z, n[2]), MirrorIndex(t, n[3]));
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ApplyTransforms(kivTransformation** list, int count,
                                                                   int dimension, const float in[4],
                                                                   float out[4]) {
  // Limits the copy to the four components the arrays hold. Components of out from dim upwards are
  // not written, so a caller whose transformations read them must fill them first.
  const int dim = std::max(0, std::min(dimension, 4));
  for (int i = 0; i < dim; ++i) out[i] = in[i];
  if (list == nullptr || count <= 0) return false;
  // Transformations work in place on out, so the order of the list matters: each one receives the
  // result of the one before. A list holding only null entries still returns true.
  for (int k = 0; k < count; ++k)
    if (list[k] != nullptr) list[k]->Transform(out);
  return true;
}

// Converts a computed value to a voxel. For integer voxels an integer type code stores 2.7 as 3,
// any other code as 2. Nothing is saturated, so v has to fit the range of PixelType.
template <typename PixelType, typename ComputeType>
PixelType kivImageModelingBaseT<PixelType, ComputeType>::StoreValue(ComputeType v, unsigned short dataType) {
  if constexpr (std::is_integral_v<PixelType>) {
    return static_cast<PixelType>(kivImageInfo::IsIntegerTypeCode(dataType) ? Round(v) : static_cast<int>(v));
  } else {
    // Float voxels keep the computed value; truncating them to whole numbers would destroy the
    // image. An integer type code still rounds half away from zero, without the int range limit.
    if (!kivImageInfo::IsIntegerTypeCode(dataType)) return static_cast<PixelType>(v);
    // Double keeps the added half exact: 8388609 + 0.5 in float would already round up to 8388610.
    // Halves move away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    const double d = v;
    return static_cast<PixelType>(d >= 0 ? std::floor(d + 0.5) : std::ceil(d - 0.5));
  }
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::FillOutput(kivImageDataT<PixelType>* output,
                                                              kivTransformation* t, bool inverse,
                                                              SampleRule rule) {
  if (output == nullptr || output->IsEmpty() || m_pImage == nullptr || m_pImage->IsEmpty()) return false;
  const unsigned short code = m_pImage->GetDataType();
  ComputeType background = 0;
  if (rule == SampleRule::Background)
    background = std::min(static_cast<ComputeType>(0), static_cast<ComputeType>(m_pImage->GetMinGreyscale()));
  int n[4];
  output->GetImageSize(n[0], n[1], n[2], n[3]);
  // Raw buffer and the geometries' own mappings on purpose: the output was checked non-empty and is
  // visited once in buffer order; the virtual forwarders would cost more than the arithmetic.
  const kivImageInfo* outputGeometry = output->GetInfo();
  const kivImageInfo* sourceGeometry = m_pImage->GetInfo();
  PixelType* out = output->GetImageData();
  // Each voxel is a function of its own index only (the lookups and transforms read, never write),
  // so rows are split over the workers with the serial pass's values.
  const int nRows = n[1] * n[2] * n[3];
  ParallelFor(nRows, std::max(1, (1 << 14) / std::max(n[0], 1)), [&](int firstRow, int endRow, int) {
    for (int row = firstRow; row < endRow; ++row) {
      const int iy = row % n[1], iz = (row / n[1]) % n[2], it = row / (n[1] * n[2]);
      int index = row * n[0];
      for (int ix = 0; ix < n[0]; ++ix, ++index) {
        float p[4] = {static_cast<float>(ix), static_cast<float>(iy), static_cast<float>(iz), static_cast<float>(it)};
        outputGeometry->ImageToWorld(p);
        if (t != nullptr) {
          if (inverse)
            t->TransformInverse(p);
          else
            t->Transform(p);
        }
        ComputeType v;
        if (rule == SampleRule::Background) {
          v = GetWorldFloatValueWithDefault(background, p[0], p[1], p[2], p[3]);
        } else {
          sourceGeometry->WorldToImage(p);
          v = rule == SampleRule::Clamped ? GetPixelFloatValueAt(p[0], p[1], p[2], p[3])
                                          : GetPixelFloatValueMirror(p[0], p[1], p[2], p[3]);
        }
        out[index] = StoreValue(v, code);
      }
    }
  });
  return true;
}

// Replaces the voxels of the modelled image while keeping the image object, so pointers held to it
// stay valid.
template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoGeometryWith(const kivImageInfo* geometry,
                                                                            bool clamped) {
  if (geometry == nullptr || m_pImage == nullptr || m_pImage->IsEmpty()) return false;
  const kivImageInfo* own = m_pImage->GetInfo();
  // An identical grid and orientation returns early, which spares the voxels a needless pass
  // through lookup and rounding.
  if (geometry->IsSameGrid(own) && geometry->IsSameOrientation(own)) return true;
  kivImageDataT<PixelType> resampled;
  if (!resampled.NewImage(geometry)) return false;
  // Has to finish before the modelled image receives its new grid on the next line, because it
  // still reads the old voxels and mapping.
  if (!FillOutput(&resampled, nullptr, false, clamped ? SampleRule::Clamped : SampleRule::Background)) return false;
  if (!m_pImage->NewImage(geometry)) return false;
  // Both volumes were created from the same geometry, so one voxel count serves for source and
  // destination of the copy.
  const int count = resampled.GetNumberOfPixels();
  std::copy(resampled.GetImageData(), resampled.GetImageData() + count, m_pImage->GetImageData());
  return true;
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoGeometry(const kivImageInfo* geometry) {
  return ResampleIntoGeometryWith(geometry, false);
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoGeometryClamped(const kivImageInfo* geometry) {
  return ResampleIntoGeometryWith(geometry, true);
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleToSpacing(const float spacing[4]) {
  if (spacing == nullptr || m_pImage == nullptr || m_pImage->GetNumberOfPixels() < 2) return false;
  // Starts at 1 on every axis, so an axis that ComputeSizeForSpacing does not set still counts as
  // one slice.
  int size[4] = {1, 1, 1, 1};
  m_pImage->ComputeSizeForSpacing(spacing, size);
  return ResampleToSizeAndSpacing(size, spacing);
}

// Samples with the clamped lookup, so points of the new grid beyond the old one repeat border
// voxels instead of receiving a background. The spacing array needs four readable entries even for
// a 2D image; size is read only below the dimension.
template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleToSizeAndSpacing(const int size[4],
                                                                            const float spacing[4]) {
  if (size == nullptr || spacing == nullptr || m_pImage == nullptr || m_pImage->GetNumberOfPixels() < 2)
    return false;
  kivImageInfo geometry;
  m_pImage->GetImageInfo(&geometry);
  const int dim = std::min(geometry.m_iDimension, 4);
  bool same = true;
  for (int i = 0; i < dim; ++i) {
    // A grid without voxels, or a spacing that maps every point to infinity, cannot be filled.
    if (size[i] < 1 || !(spacing[i] > 0.f)) return false;
    // Compared exactly, so even a tiny difference in spacing leads to a full resampling; only an
    // identical request leaves the image untouched.
    same = same && size[i] == geometry.m_iSize[i] && spacing[i] == geometry.m_fSpacing[i];
  }
  if (same) return true;
  // Axes above the dimension keep size 1, as every volume of that dimension has.
  for (int i = 0; i < 4; ++i) {
    if (i < dim) geometry.m_iSize[i] = size[i];
    geometry.m_fSpacing[i] = spacing[i];
  }
  // Has to follow the changes to size and spacing, since the loop below maps indices through this
  // geometry.
  geometry.UpdateOrientation(-2);

  kivImageDataT<PixelType> resampled;
  if (!resampled.NewImage(&geometry)) return false;
  resampled.SetImageInfo(&geometry);  // keeps type code, file name, slope and intercept
  const unsigned short code = m_pImage->GetDataType();
  // Raw buffer on purpose: the new volume is visited once in buffer order.
  PixelType* out = resampled.GetImageData();
  int index = 0;
  for (int it = 0; it < geometry.m_iSize[3]; ++it)
    for (int iz = 0; iz < geometry.m_iSize[2]; ++iz)
      for (int iy = 0; iy < geometry.m_iSize[1]; ++iy)
        for (int ix = 0; ix < geometry.m_iSize[0]; ++ix, ++index) {
          float p[4] = {static_cast<float>(ix), static_cast<float>(iy), static_cast<float>(iz), static_cast<float>(it)};
          geometry.ImageToWorld(p);
          // The modelled image still carries its old grid here, so this yields an index into the
          // old voxels. It must not be modified until the loop has ended.
          m_pImage->WorldToImage(p);
          out[index] = StoreValue(GetPixelFloatValueAt(p[0], p[1], p[2], p[3]), code);
        }
  // The local pointer makes CloneTo write into the existing image object, and m_pImage itself is
  // not exposed to reassignment.
  kivImageDataT<PixelType>* target = m_pImage;
  return resampled.CloneTo(&target) != nullptr;
}

// Here t maps from the modelled image's world to the output's; its inverse brings each output
// point back to where the value is read. Points outside the image receive the background of
// FillOutput.
template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoImageInverse(kivImageDataT<PixelType>* output,
                                                                            kivTransformation* t) {
  return FillOutput(output, t, true, SampleRule::Background);
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoImageInverseClamped(
    kivImageDataT<PixelType>* output, kivTransformation* t) {
  return FillOutput(output, t, true, SampleRule::Clamped);
}

// Here t is applied forwards and must therefore map output world points to the modelled image's
// world, the opposite direction to ResampleIntoImageInverse.
template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoImage(kivImageDataT<PixelType>* output,
                                                                     kivTransformation* t) {
  return FillOutput(output, t, false, SampleRule::Background);
}

// Folds points outside the image back inside, so no background appears and the border content
// continues in reverse order.
template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoImageMirror(kivImageDataT<PixelType>* output,
                                                                           kivTransformation* t) {
  return FillOutput(output, t, false, SampleRule::Mirror);
}

template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoImageClamped(kivImageDataT<PixelType>* output,
                                                                            kivTransformation* t) {
  return FillOutput(output, t, false, SampleRule::Clamped);
}

// Like FillOutput with a chain of forward mappings and a caller-chosen treatment of outside
// points: fillValue when useFill is set, otherwise the nearest border voxel.
template <typename PixelType, typename ComputeType>
bool kivImageModelingBaseT<PixelType, ComputeType>::ResampleIntoImageByTransforms(
    kivImageDataT<PixelType>* output, kivTransformation** list, int count, bool useFill, PixelType fillValue) {
  if (output == nullptr || output->IsEmpty() || m_pImage == nullptr || m_pImage->IsEmpty()) return false;
  const unsigned short code = output->GetDataType();
  const int dim = output->GetDimension();
  int n[4], src[4];
  output->GetImageSize(n[0], n[1], n[2], n[3]);
  m_pImage->GetImageSize(src[0], src[1], src[2], src[3]);
  // Raw buffer on purpose: the output was checked non-empty and is visited once in buffer order.
  PixelType* out = output->GetImageData();
  int index = 0;
  for (int it = 0; it < n[3]; ++it)
    for (int iz = 0; iz < n[2]; ++iz)
      for (int iy = 0; iy < n[1]; ++iy)
        for (int ix = 0; ix < n[0]; ++ix, ++index) {
          float w[4] = {static_cast<float>(ix), static_cast<float>(iy), static_cast<float>(iz), static_cast<float>(it)};
          output->ImageToWorld(w);
          float p[4] = {w[0], w[1], w[2], w[3]};  // components above the dimension stay defined
          // The result can be ignored: p already equals w, so a null or empty list acts as the
          // identity.
          ApplyTransforms(list, count, dim, w, p);
          m_pImage->WorldToImage(p);
          if (m_pImage->InsideImageWithTolerance(p[0], p[1], p[2], p[3])) {
            // Uses the clamping lookup because the tolerance may admit points slightly beyond the
            // border.
            out[index] = StoreValue(GetPixelFloatValueAt(p[0], p[1], p[2], p[3]), code);
          } else if (useFill) {
            out[index] = fillValue;
          } else {
            // Copies a stored voxel as it is, without StoreValue, and stays a nearest-voxel read
            // even when a derived model interpolates inside the image.
            out[index] = NearestClampedVoxel(*m_pImage, src, p[0], p[1], p[2], p[3]);
          }
        }
  return true;
}

// The member definitions live in this source file, so only the pixel types instantiated here link.
// Another type needs its own line, and one for the linear model if that is used with it.
template class kivImageModelingBaseT<short, float>;
template class kivImageModelingBaseT<float, float>;
