#pragma once

#include <cstdint>
#include <cstring>

// Byte-order reversal of single values, for file formats stored big-endian or in a foreign order.

// Reverses 2, 4, 8 or 10 bytes in place; any other size leaves the value unchanged.
void SwapBytes(void* value, int size);

// Fixed-size forms, inline because the readers call them once per voxel.
inline void SwapBytes2(void* value) {
  uint16_t v;
  std::memcpy(&v, value, 2);
  v = static_cast<uint16_t>((v >> 8) | (v << 8));
  std::memcpy(value, &v, 2);
}

inline void SwapBytes4(void* value) {
  uint32_t v;
  std::memcpy(&v, value, 4);
  v = (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
  std::memcpy(value, &v, 4);
}

inline void SwapBytes8(void* value) {
  unsigned char* p = static_cast<unsigned char*>(value);
  for (int i = 0; i < 4; ++i) {
    const unsigned char t = p[i];
    p[i] = p[7 - i];
    p[7 - i] = t;
  }
}

// True on little-endian machines, where big-endian files need swapping.
inline bool IsLittleEndianMachine() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}
