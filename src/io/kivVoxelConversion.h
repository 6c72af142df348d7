#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

// Voxel value conversions shared by the writers and the NIfTI reader's rescaling: rounding half
// away from zero, saturated to the target type so that an out-of-range value (a small slope, a
// large float) is clamped instead of overflowing; NaN becomes 0.

template <typename TInt>
TInt RoundToInteger(double v) {
  if (std::isnan(v)) return TInt(0);
  const double r = v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
  if (r <= static_cast<double>(std::numeric_limits<TInt>::min())) return std::numeric_limits<TInt>::min();
  if (r >= static_cast<double>(std::numeric_limits<TInt>::max())) return std::numeric_limits<TInt>::max();
  return static_cast<TInt>(r);
}

// Stored value for a physical value v under slope a and intercept b: (v - b) / a when the pair
// rescales (a not 0 and not the identity), else v.
inline bool IsRescaling(float a, float b) { return (a != 1.f || b != 0.f) && a != 0.f; }

// The element written for voxel value v under slope a and intercept b: rounded for integer
// elements, (v - b) / a when the pair rescales. Only integer codes reach an integer element: the
// writers match code and element width first.
template <typename TOut, typename T>
TOut ConvertVoxel(T v, float a, float b, bool rescale) {
  if constexpr (std::is_floating_point_v<TOut>) {
    return rescale ? (static_cast<float>(v) - b) / a : static_cast<float>(v);
  } else {
    return rescale ? RoundToInteger<TOut>((static_cast<float>(v) - b) / a) : RoundToInteger<TOut>(v);
  }
}

// Bytes per voxel stored under a type code; 0 for the 1-bit binary code and for unknown codes.
inline int BytesPerVoxelOfCode(int code) {
  switch (code) {
    case 7: case 8: return 1;
    case 15: case 16: return 2;
    case 31: case 32: case 64: return 4;
    case 65: return 8;
    default: return 0;
  }
}

// Bytes per element a volume of T can be written with under a type code: short volumes 16-bit
// codes, float volumes 32-bit integers or floats; 0 when the code does not fit the volume.
template <typename T>
int WidthForCode(unsigned short code) {
  if constexpr (std::is_same_v<T, short>) {
    return code == 15 || code == 16 ? 2 : 0;
  } else {
    return code == 31 || code == 32 || code == 64 ? 4 : 0;
  }
}

// The one rule that brings any stored voxel type into the 16-bit volumes. Stored values are first
// scaled (value = stored * slope + intercept, when the slope is neither 0 nor the pair the
// identity), then:
//  - a label image must hold integers within -32768..32767, else the read fails with one error line
//    naming the file and the first offending value;
//  - an intensity image of integers within that range is kept exactly; any other one is stored as
//    round((value - offset) * 2^k): k = 0 when its range spans 4095 to 65532, else the nearest
//    power of two that brings the span into that band (so at least 12 bits of it survive), offset 0
//    when the result fits 16 bits, else the integer nearest the middle of the range; one warning
//    line names the file, the source range and the mapping;
//  - a NaN or infinite value is an error line naming the file, whatever the role.
enum class kivVoxelRole { Intensity, Label };

// Element types a file can store; the readers name theirs and hand over the raw elements.
enum class kivStoredType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

int BytesOfStoredType(kivStoredType type);
const char* DescribeStoredType(kivStoredType type);

// The mapping chosen for an intensity image whose values span [minValue, maxValue]: exact, or
// round((v - offset) * scale) with scale a power of two.
struct kivIntensityMapping {
  bool exact = true;
  double offset = 0.0;
  double scale = 1.0;
};
kivIntensityMapping ChooseIntensityMapping(double minValue, double maxValue, bool allIntegral);

// count elements of type (machine byte order) at stored into out under the rule above. fileName
// only names the file in the lines. False after one error line. For the 16-bit types stored may
// be out itself: each element is read before its own voxel is written, and by no later voxel.
// mapping, when given, receives the mapping applied (exact for labels and fitting integers).
bool ConvertStoredVoxels(const void* stored, kivStoredType type, int count, float slope, float intercept,
                         kivVoxelRole role, const std::string& fileName, short* out,
                         kivIntensityMapping* mapping = nullptr);

class kivHolderLimit;
// A reader that holds the stored elements beside the volume while converting them takes a place
// here first: however many files are read at once, only a few such second copies exist together.
kivHolderLimit& ConversionCopyLimit();
