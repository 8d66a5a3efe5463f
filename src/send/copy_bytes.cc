/*
 * Copies bytes in ascending order, so an overlapping destination must start below source.
 */
#include "send/send.h"

void copy_bytes(const uint8_t* source, uint8_t* destination, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i) destination[i] = source[i];
}
