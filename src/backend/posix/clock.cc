// The one clock of the real backends: monotonic, in nanoseconds.
#include <time.h>

#include "backend/posix/posix.h"

int64_t clock_now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}
