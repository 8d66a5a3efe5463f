// The pieces of ANSI control sequences that both the output translator and
// the Z-100 console renderer write.
#pragma once

#include <cstddef>

// Writes `v` (below 1000) in decimal at `out`; gives the count of digits.
inline size_t ansi_decimal(unsigned v, char* out) {
  char digits[3];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

// CSI row;column H for a 0-based position (each below 999), at `out`
// (10 bytes at the most); gives the count.
inline size_t ansi_cursor(unsigned row, unsigned column, char* out) {
  size_t n = 0;
  out[n++] = '\x1b';
  out[n++] = '[';
  n += ansi_decimal(row + 1u, out + n);
  out[n++] = ';';
  n += ansi_decimal(column + 1u, out + n);
  out[n++] = 'H';
  return n;
}
