#include "backend/posix/pace.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kBitsPerByte = 10;  // start, 8 data bits, stop

}  // namespace

void pace_unknown(LinePace* pace) {
  pace->checked = false;
  pace->outpaced = false;
}

void pace_read(LinePace* pace, size_t bytes) { pace->last_read = bytes; }

void pace_took_byte(LinePace* pace) {
  if (pace->due) --pace->due;
}

void pace_took_bytes(LinePace* pace, size_t bytes) {
  pace->due = bytes < pace->due ? static_cast<uint16_t>(pace->due - bytes) : 0;
}

int64_t pace_sleep_ns(LinePace* pace, int64_t now_ns) {
  // The last byte is left to the wait proper, and one more for the time the
  // reader took to wake for the byte before.
  if (pace->due <= 2 || pace->bps == 0 || pace->outpaced || pace->last_read > kPaceTrickleBytes) return 0;
  uint16_t bytes = static_cast<uint16_t>(pace->due - 2);
  if (!pace->checked && bytes > kPaceProbeBytes) bytes = kPaceProbeBytes;
  pace->sleep_from = now_ns;
  return int64_t{bytes} * kBitsPerByte * kNsPerSecond / pace->bps;
}

void pace_after_sleep(LinePace* pace, int64_t now_ns, size_t got) {
  // What the line can have carried in the time the sleep took, and a little.
  const int64_t could = (now_ns - pace->sleep_from) * pace->bps / (kBitsPerByte * kNsPerSecond) + 3;
  if (static_cast<int64_t>(got) > could)
    pace->outpaced = true;
  else if (got > 0)
    pace->checked = true;
}
