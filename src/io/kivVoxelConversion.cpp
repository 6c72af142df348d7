#include "io/kivVoxelConversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

constexpr double kShortMin = -32768.0;
constexpr double kShortMax = 32767.0;
// Span of an intensity image in 16-bit steps after mapping: at least 12 bits, and at most what
// fits around an offset with a margin for rounding half away from zero.
constexpr double kFewestSteps = 4095.0;
constexpr double kMostSteps = 65532.0;
// Bound of the power of two: 2^1000 and 2^-1000 stay finite and non-zero for any double range.
constexpr int kLargestShift = 1000;
// Second copies of a volume being converted that may exist at once.
constexpr int kMostConversionCopies = 4;

struct ValueScan {
  double minValue = 0.0;
  double maxValue = 0.0;
  bool integral = true;
  int firstBad = -1;  // first voxel that stops the read (non-finite, or a label that cannot be stored)
  double badValue = 0.0;
};

bool StorableLabel(double v) { return v == std::floor(v) && v >= kShortMin && v <= kShortMax; }

template <typename S>
double Physical(S stored, double a, double b, bool rescale) {
  return rescale ? static_cast<double>(stored) * a + b : static_cast<double>(stored);
}

// Range and integrality of the physical values; stops at the first value the role cannot take.
template <typename S>
ValueScan ScanValues(const S* p, int count, double a, double b, bool rescale, kivVoxelRole role) {
  ValueScan scan;
  scan.minValue = count > 0 ? Physical(p[0], a, b, rescale) : 0.0;
  scan.maxValue = scan.minValue;
  // Raw buffer on purpose: one pass over the elements just read.
  for (int i = 0; i < count; ++i) {
    const double v = Physical(p[i], a, b, rescale);
    const bool stop = !std::isfinite(v) || (role == kivVoxelRole::Label && !StorableLabel(v));
    if (stop) {
      scan.firstBad = i;
      scan.badValue = v;
      return scan;
    }
    if (v < scan.minValue) scan.minValue = v;
    if (v > scan.maxValue) scan.maxValue = v;
    if (v != std::floor(v)) scan.integral = false;
  }
  return scan;
}

template <typename S>
void StoreValues(const S* p, int count, double a, double b, bool rescale, const kivIntensityMapping& m, short* out) {
  // Raw buffers on purpose: one pass; the range was checked by the scan.
  if (m.exact) {
    for (int i = 0; i < count; ++i) out[i] = static_cast<short>(Physical(p[i], a, b, rescale));
  } else {
    for (int i = 0; i < count; ++i) out[i] = RoundToInteger<short>((Physical(p[i], a, b, rescale) - m.offset) * m.scale);
  }
}

// Unscaled integers: whole by nature, so only their range decides. True when every element fits
// 16 bits and was copied; false leaves the general path to report or map them.
template <typename S>
bool CopyFittingIntegers(const S* p, int count, short* out) {
  if constexpr (std::is_integral_v<S>) {
    if constexpr (sizeof(S) > 2 || std::is_same_v<S, uint16_t>) {
      S lo = count > 0 ? p[0] : S(0);
      S hi = lo;
      // Raw buffer on purpose: a plain min/max pass the compiler vectorises.
      for (int i = 0; i < count; ++i) {
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
      }
      if (static_cast<double>(lo) < kShortMin || static_cast<double>(hi) > kShortMax) return false;
    }
    // Converted in place, signed 16-bit elements already are the volume's values.
    if constexpr (std::is_same_v<S, int16_t>) {
      if (static_cast<const void*>(p) == out) return true;
    }
    // Raw buffers on purpose: one conversion pass, every value in range.
    for (int i = 0; i < count; ++i) out[i] = static_cast<short>(p[i]);
    return true;
  } else {
    return false;
  }
}

template <typename S>
bool ConvertTyped(const void* stored, kivStoredType type, int count, float slope, float intercept, kivVoxelRole role,
                  const std::string& fileName, short* out, kivIntensityMapping* applied) {
  const S* p = static_cast<const S*>(stored);
  const bool rescale = IsRescaling(slope, intercept);
  if (!rescale && CopyFittingIntegers(p, count, out)) return true;
  const double a = slope;
  const double b = intercept;
  const ValueScan scan = ScanValues(p, count, a, b, rescale, role);
  if (scan.firstBad >= 0 && !std::isfinite(scan.badValue))
    return PrintError("Open image ", fileName, " failed: voxel ", scan.firstBad, " is not a finite number (",
                      scan.badValue, ")");
  if (scan.firstBad >= 0)
    return PrintError("Open image ", fileName, " failed: label value ", scan.badValue, " at voxel ", scan.firstBad,
                      " is not an integer within -32768 to 32767");
  const kivIntensityMapping mapping = ChooseIntensityMapping(scan.minValue, scan.maxValue, scan.integral);
  if (!mapping.exact) {
    std::ostringstream scaling;
    if (rescale) scaling << " (slope " << slope << ", intercept " << intercept << ")";
    PrintWarning("image ", fileName, " holds ", DescribeStoredType(type), scaling.str(), " from ", scan.minValue, " to ",
                 scan.maxValue, "; stored in 16 bits as round((value - ", mapping.offset, ") * ", mapping.scale, ")");
  }
  StoreValues(p, count, a, b, rescale, mapping, out);
  if (applied != nullptr) *applied = mapping;
  return true;
}

}  // namespace

int BytesOfStoredType(kivStoredType type) {
  switch (type) {
    case kivStoredType::Int8: case kivStoredType::UInt8: return 1;
    case kivStoredType::Int16: case kivStoredType::UInt16: return 2;
    case kivStoredType::Int32: case kivStoredType::UInt32: case kivStoredType::Float32: return 4;
    default: return 8;
  }
}

const char* DescribeStoredType(kivStoredType type) {
  switch (type) {
    case kivStoredType::Int8: return "signed 8-bit integers";
    case kivStoredType::UInt8: return "unsigned 8-bit integers";
    case kivStoredType::Int16: return "signed 16-bit integers";
    case kivStoredType::UInt16: return "unsigned 16-bit integers";
    case kivStoredType::Int32: return "signed 32-bit integers";
    case kivStoredType::UInt32: return "unsigned 32-bit integers";
    case kivStoredType::Int64: return "signed 64-bit integers";
    case kivStoredType::UInt64: return "unsigned 64-bit integers";
    case kivStoredType::Float32: return "32-bit floats";
    default: return "64-bit floats";
  }
}

kivIntensityMapping ChooseIntensityMapping(double minValue, double maxValue, bool allIntegral) {
  kivIntensityMapping m;
  if (allIntegral && minValue >= kShortMin && maxValue <= kShortMax) return m;
  m.exact = false;
  // Halves, so that a range of doubles near their limits cannot overflow to infinity.
  const double halfSpan = maxValue / 2 - minValue / 2;
  // Powers of two keep the mapping of two images of one scale identical whenever their spans fall
  // in the same band; CT in HU (span 4095 and more) keeps scale 1 and is only rounded.
  if (halfSpan > 0) {
    int k = 0;
    while (k < kLargestShift && halfSpan * std::ldexp(1.0, k) < kFewestSteps / 2) ++k;
    while (k > -kLargestShift && halfSpan * std::ldexp(1.0, k) > kMostSteps / 2) --k;
    m.scale = std::ldexp(1.0, k);
  }
  const bool fitsAtZero = minValue * m.scale > kShortMin - 0.5 && maxValue * m.scale < kShortMax + 0.5;
  // + 0.0 turns a rounded -0 into 0 for the message.
  if (!fitsAtZero) m.offset = std::round(minValue / 2 + maxValue / 2) + 0.0;
  return m;
}

bool ConvertStoredVoxels(const void* stored, kivStoredType type, int count, float slope, float intercept,
                         kivVoxelRole role, const std::string& fileName, short* out, kivIntensityMapping* mapping) {
  if (mapping != nullptr) *mapping = kivIntensityMapping();
  switch (type) {
    case kivStoredType::Int8: return ConvertTyped<int8_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::UInt8: return ConvertTyped<uint8_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::Int16: return ConvertTyped<int16_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::UInt16: return ConvertTyped<uint16_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::Int32: return ConvertTyped<int32_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::UInt32: return ConvertTyped<uint32_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::Int64: return ConvertTyped<int64_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::UInt64: return ConvertTyped<uint64_t>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    case kivStoredType::Float32: return ConvertTyped<float>(stored, type, count, slope, intercept, role, fileName, out, mapping);
    default: return ConvertTyped<double>(stored, type, count, slope, intercept, role, fileName, out, mapping);
  }
}

kivHolderLimit& ConversionCopyLimit() {
  static kivHolderLimit limit(kMostConversionCopies);
  return limit;
}
