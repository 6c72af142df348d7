#pragma once

#include <cstdint>

// Tie-breaking as a pure function of (seed, voxel, draw): a splitmix64 hash, so a fused image
// depends on neither the thread count nor the visiting order, and one seed repeats a run exactly.
// Used by the majority vote and the posterior decision of the fusion.

inline std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// 64 well-mixed bits for one draw at one voxel; different draw numbers give independent values.
inline std::uint64_t TieHash(std::uint64_t seed, std::int64_t voxel, std::uint32_t draw) {
  // Voxel indices stay below 2^40, so voxel and draw never overlap.
  return SplitMix64(seed + SplitMix64(static_cast<std::uint64_t>(voxel) + (static_cast<std::uint64_t>(draw) << 40)));
}

// A coin flip: true for half of the (seed, voxel, draw) triples.
inline bool TieCoin(std::uint64_t seed, std::int64_t voxel, std::uint32_t draw) {
  return (TieHash(seed, voxel, draw) >> 63) != 0;
}

// A seed for runs without one: different from run to run.
std::uint64_t RandomTieSeed();
