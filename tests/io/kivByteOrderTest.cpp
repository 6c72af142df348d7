/*
 * Checks that SwapBytes reverses 2, 4, 8 and 10 bytes, leaves other sizes up to 12 alone, and
 * agrees with the fixed-size forms.
 */
#include "io/kivByteOrder.h"

#include <gtest/gtest.h>

TEST(kivByteOrder, SwapReversesSupportedSizesOnly) {
  for (int size = 1; size <= 12; ++size) {
    SCOPED_TRACE(size);
    unsigned char bytes[12];
    for (int i = 0; i < 12; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    SwapBytes(bytes, size);
    const bool reversed = size == 2 || size == 4 || size == 8 || size == 10;
    for (int i = 0; i < size; ++i)
      EXPECT_EQ(bytes[i], reversed ? size - i : i + 1);
    for (int i = size; i < 12; ++i) EXPECT_EQ(bytes[i], i + 1);
  }
}

TEST(kivByteOrder, FixedSizeFormsMatchTheGeneralSwap) {
  unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SwapBytes2(a);
  SwapBytes(b, 2);
  EXPECT_EQ(0, std::memcmp(a, b, 8));
  // The swaps build on each other, and comparing all 8 bytes also catches a write past the swapped
  // part.
  SwapBytes4(a);
  SwapBytes(b, 4);
  EXPECT_EQ(0, std::memcmp(a, b, 8));
  SwapBytes8(a);
  SwapBytes(b, 8);
  EXPECT_EQ(0, std::memcmp(a, b, 8));
  // 719555000 is the GIPL magic; its bytes on disk are 2A E3 89 B8.
  uint32_t magic = 719555000u;
  SwapBytes4(&magic);
  EXPECT_EQ(magic, 0xB889E32Au);
}
