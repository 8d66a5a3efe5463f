// Waiting for the rest of a packet by its time on a line of known speed,
// instead of waking for each byte as it trickles in. Shared by both
// programs' line backends; the clock is the caller's, so the rules are
// plain arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

struct LinePace {
  uint32_t bps;          // the line's stated speed, 0 unknown
  uint16_t due;          // bytes the reader expects to follow
  size_t last_read;      // bytes the last read brought
  bool checked;          // bytes were seen to come no faster than `bps` says
  bool outpaced;         // bytes came faster than `bps` says: never slept for
  int64_t sleep_from;    // when it began, ns on the caller's clock
};

// A read bringing more than this was a whole piece: nothing trickles.
constexpr size_t kPaceTrickleBytes = 4;
// The first sleep on a line is this many bytes long: a probe of its speed.
constexpr uint16_t kPaceProbeBytes = 4;

// A new line, or a new speed: how fast its bytes come is not known yet.
void pace_unknown(LinePace* pace);
// A read brought `bytes`; a byte was taken.
void pace_read(LinePace* pace, size_t bytes);
void pace_took_byte(LinePace* pace);
void pace_took_bytes(LinePace* pace, size_t bytes);
// How long to sleep from `now_ns` for the bytes due: 0 where bytes come in
// whole pieces, the speed is unknown or was outpaced, or too few are due.
int64_t pace_sleep_ns(LinePace* pace, int64_t now_ns);
// The sleep ended at `now_ns` with `got` bytes waiting: notes whether the
// line kept to its stated speed.
void pace_after_sleep(LinePace* pace, int64_t now_ns, size_t got);
