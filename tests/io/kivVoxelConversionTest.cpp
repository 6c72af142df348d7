/*
 * Feeds ChooseIntensityMapping a table of value ranges, from plain 16-bit whole numbers to the
 * limits of double, and checks the offset, scale and exact flag it picks.
 */
#include "io/kivVoxelConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(kivVoxelConversion, MappingChoiceKeepsTwelveBitsAndFitsSixteen) {
  struct Case {
    const char* name;
    double minValue, maxValue;
    bool integral;
    bool exact;
    double offset, scale;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  // From -huge to huge the span itself overflows to infinity, and half of tiny rounds to 0.
  const double huge = std::numeric_limits<double>::max();
  // Worked out by hand: the span times the scale lands in 4095..65532, offset 0 when that fits.
  const Case kCases[] = {
      {"whole values in range", -32768, 32767, true, true, 0, 1},
      {"whole values beyond range", 0, 40000, true, false, 20000, 1},
      {"fractional HU", -1024.5, 3071.25, false, false, 0, 1},
      {"fractional, span 1460", -1049, 411, false, false, 0, 4},
      {"unit range", 0, 1, false, false, 0, 4096},
      {"span 100000", 0, 100000, true, false, 50000, 0.5},
      {"far from zero, narrow", 1000, 1001.5, false, false, 1001, 4096},
      {"constant fraction", 2.5, 2.5, false, false, 0, 1},
      {"span too small for any power of two", 0, 1e-300, false, false, 0, std::ldexp(1.0, 1000)},
      {"smallest double, halved to nothing", 0, tiny, false, false, 0, 1},
      {"whole double range", -huge, huge, false, false, 0, std::ldexp(1.0, -1000)},
  };
  // Span 1460 shows the choice: scale 2 gives 2920, below 4095, while 4 gives 5840. The ends
  // become -4196 and 1644, which fit, so the offset stays 0.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const kivIntensityMapping m = ChooseIntensityMapping(c.minValue, c.maxValue, c.integral);
    EXPECT_EQ(m.exact, c.exact);
    EXPECT_EQ(m.offset, c.offset);
    EXPECT_EQ(m.scale, c.scale);
  }
}
