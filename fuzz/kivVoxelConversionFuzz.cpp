#include <cstring>
#include <vector>

#include "fuzz/kivFuzzSupport.h"
#include "io/kivVoxelConversion.h"

// The conversion rule on its own, with any element type, role, slope and intercept: byte 0 picks
// the type, byte 1 the role, bytes 2-9 hold slope and intercept as floats, the rest are elements.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivfuzz::Quiet();
  if (size < 10) return 0;
  const kivStoredType type = static_cast<kivStoredType>(data[0] % 10);
  const kivVoxelRole role = data[1] % 2 ? kivVoxelRole::Label : kivVoxelRole::Intensity;
  float slope = 0, intercept = 0;
  std::memcpy(&slope, data + 2, 4);
  std::memcpy(&intercept, data + 6, 4);
  const int bytes = BytesOfStoredType(type);
  const int count = static_cast<int>((size - 10) / bytes);
  // A copy: the elements are read at their natural alignment.
  std::vector<uint64_t> elements((static_cast<size_t>(count) * bytes + 7) / 8 + 1);
  std::memcpy(elements.data(), data + 10, static_cast<size_t>(count) * bytes);
  std::vector<short> out(count > 0 ? count : 1);
  ConvertStoredVoxels(elements.data(), type, count, slope, intercept, role, "fuzz", out.data());
  return 0;
}
