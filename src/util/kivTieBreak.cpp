#include "util/kivTieBreak.h"

#include <chrono>
#include <random>

std::uint64_t RandomTieSeed() {
  std::random_device device;
  const std::uint64_t high = device();
  const std::uint64_t low = device();
  // The clock keeps runs apart where random_device is deterministic.
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return SplitMix64((high << 32) ^ low ^ now);
}
