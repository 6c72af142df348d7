/*
 * Reverses the bytes of one value in place by exchanging pairs from both ends inward.
 */
#include "io/kivByteOrder.h"

void SwapBytes(void* value, int size) {
  if (size != 2 && size != 4 && size != 8 && size != 10) return;
  unsigned char* p = static_cast<unsigned char*>(value);
  for (int i = 0; i < size / 2; ++i) {
    const unsigned char t = p[i];
    p[i] = p[size - 1 - i];
    p[size - 1 - i] = t;
  }
}
