// The end signals' wake-up: what an arming leaves behind does not reach the
// next one.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "backend/posix/posix.h"

namespace {

// A wake-up that stayed in the pipe after its signal was dealt with would
// make every later wait return at once: a spin.
TEST(EndSignals, ArmingAgainForgetsAnEarlierWakeUp) {
  tty_catch_end_signals(nullptr);
  raise(SIGTERM);  // only noted
  EXPECT_EQ(tty_end_signal(), SIGTERM);
  pollfd p = {tty_end_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  tty_release_end_signals();
  tty_catch_end_signals(nullptr);
  EXPECT_EQ(tty_end_signal(), 0);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  tty_release_end_signals();
}

}  // namespace
