#include "util/kivTieBreak.h"

#include <gtest/gtest.h>

namespace {

TEST(kivTieBreak, HashIsAPureFunctionThatSeparatesSeedsVoxelsAndDraws) {
  EXPECT_EQ(TieHash(7, 123456, 3), TieHash(7, 123456, 3));
  EXPECT_NE(TieHash(7, 123456, 3), TieHash(8, 123456, 3));
  EXPECT_NE(TieHash(7, 123456, 3), TieHash(7, 123457, 3));
  EXPECT_NE(TieHash(7, 123456, 3), TieHash(7, 123456, 4));
  // Voxel and draw must not alias: voxel v with draw d differs from voxel v + 1 with draw d - 1 etc.
  EXPECT_NE(TieHash(1, 256, 0), TieHash(1, 0, 1));
}

TEST(kivTieBreak, CoinsAreFairAndSeedsDisagreeOnAboutHalf) {
  // 100000 flips: a fair coin lands within 1 % of half with overwhelming probability; the hash is
  // deterministic, so this is a fixed check, not a flaky one.
  int heads = 0, disagreements = 0;
  for (int v = 0; v < 100000; ++v) {
    const bool a = TieCoin(42, v, 1);
    heads += a ? 1 : 0;
    disagreements += a != TieCoin(43, v, 1) ? 1 : 0;
  }
  EXPECT_NEAR(heads, 50000, 1000);
  EXPECT_NEAR(disagreements, 50000, 1000);
}

TEST(kivTieBreak, RandomSeedsDifferBetweenCalls) { EXPECT_NE(RandomTieSeed(), RandomTieSeed()); }

}  // namespace
