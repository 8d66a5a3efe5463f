/*
 * Checks how long to sleep before the next read of a trickling line, and how that sleep shows
 * whether the line keeps to its stated speed. Each test fills a LinePace and asks pace_sleep_ns
 * for a duration; two of them then hand the wake time and the bytes that came to pace_after_sleep.
 * The clock is passed in as a number, so no test really sleeps.
 */
#include "backend/posix/pace.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMs = 1000000;

// A last_read of 1 counts as a trickle, so the previous read does not rule out a sleep; fields not
// set here are zero.
LinePace trickling(uint32_t bps, uint16_t due, bool checked) {
  LinePace p = {};
  p.bps = bps;
  p.due = due;
  p.last_read = 1;
  p.checked = checked;
  return p;
}

TEST(PaceTest, SleepsForTheBytesDueLessTwo) {
  struct Case {
    const char* why;
    LinePace pace;
    int64_t ns;
  };
  LinePace outpaced = trickling(9600, 50, true);
  outpaced.outpaced = true;
  LinePace whole = trickling(9600, 50, true);
  whole.last_read = kPaceTrickleBytes + 1;
  LinePace edge = trickling(9600, 50, true);
  edge.last_read = kPaceTrickleBytes;
  const Case cases[] = {
      {"48 bytes of 10 bits at 9600", trickling(9600, 50, true), 50 * kMs},
      {"at 115200", trickling(115200, 98, true), 8333333},
      {"an unchecked line is probed: 4 bytes", trickling(9600, 50, false), 4166666},
      {"fewer due than a probe", trickling(9600, 5, false), 3125000},
      {"two due: left to the wait", trickling(9600, 2, true), 0},
      {"nothing due", trickling(9600, 0, true), 0},
      {"speed unknown", trickling(0, 50, true), 0},
      {"seen to outpace its speed", outpaced, 0},
      {"the last read was a whole piece", whole, 0},
      {"a few bytes a read still trickle", edge, 50 * kMs},
  };
  for (const Case& c : cases) {
    LinePace p = c.pace;
    EXPECT_EQ(pace_sleep_ns(&p, 0), c.ns) << c.why;
  }
}

TEST(PaceTest, ALineFasterThanItsSpeedIsNeverSleptForAgain) {
  struct Case {
    const char* why;
    size_t got;
    bool checked, outpaced;
  };
  // A probe of 4 bytes at 9600 sleeps 4.17 ms: 3 whole bytes' time, and 3 more.
  const Case cases[] = {
      {"what the speed allows", 4, true, false},
      {"the slack", 6, true, false},
      {"more than it allows", 7, false, true},
      {"nothing came", 0, false, false},
  };
  for (const Case& c : cases) {
    LinePace p = trickling(9600, 50, false);
    // The line wakes exactly on time, so the bytes allowed follow from the sleep alone, not from a
    // late wake-up.
    const int64_t ns = pace_sleep_ns(&p, 1000 * kMs);
    pace_after_sleep(&p, 1000 * kMs + ns, c.got);
    EXPECT_EQ(p.checked, c.checked) << c.why;
    EXPECT_EQ(p.outpaced, c.outpaced) << c.why;
    if (c.outpaced) {
      EXPECT_EQ(pace_sleep_ns(&p, 0), 0) << c.why;
    }
  }
}

TEST(PaceTest, ACheckedLineSleepsForTheWholeRestAndANewSpeedIsProbedAgain) {
  LinePace p = trickling(9600, 50, false);
  int64_t ns = pace_sleep_ns(&p, 0);
  pace_after_sleep(&p, ns, 4);
  // Brings due from 50 down to 46; otherwise the next sleep would cover 48 bytes, 50 ms.
  for (int i = 0; i < 4; ++i) pace_took_byte(&p);
  EXPECT_EQ(pace_sleep_ns(&p, 0), 45833333);  // 46 due, less two
  pace_unknown(&p);
  EXPECT_EQ(pace_sleep_ns(&p, 0), 4166666);  // a probe of 4 bytes
}

}  // namespace
