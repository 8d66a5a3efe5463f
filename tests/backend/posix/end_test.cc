// The end signals and the backends' one blocking wait: an end signal ends a
// wait it comes in, and one that came just before it, with no descriptor
// to watch. Each case runs in a child, which the signal handlers belong to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "backend/posix/posix.h"

namespace {

// The child's exit status, or -1 when it has not ended within `ms` (it is
// then killed).
int exit_within(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 1) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 200;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// 0 when a wait without an end came back for the end signal.
int wait_for_the_end(int ready_fd) {
  end_catch_signals(nullptr);
  if (ready_fd >= 0 && write(ready_fd, "r", 1) != 1) return 3;
  const int got = end_poll(nullptr, 0, -1);
  if (got != -1 && got != 0) return 4;
  return end_signal_caught() == SIGTERM ? 0 : 5;
}

TEST(EndTest, ASignalBeforeTheWaitEndsItAtOnce) {
  const pid_t pid = fork();
  if (pid == 0) {
    end_catch_signals(nullptr);
    raise(SIGTERM);  // noted only
    errno = 0;
    const int got = end_poll(nullptr, 0, -1);
    _exit(got == -1 && errno == EINTR && end_signal_caught() == SIGTERM ? 0 : 1);
  }
  EXPECT_EQ(exit_within(pid, 10000), 0);
}

// The signal comes as the child enters its wait: before it looks for one,
// between that and the system call, or in the call. Many rounds, so that
// each of those moments is met.
TEST(EndTest, ASignalAsTheWaitBeginsEndsIt) {
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      _exit(wait_for_the_end(ready[1]));
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    if (round % 2) usleep(round % 7 * 10);
    kill(pid, SIGTERM);
    ASSERT_EQ(exit_within(pid, 10000), 0) << "round " << round;
  }
}

// A signal dealt with before the end signals are armed again is forgotten:
// a later wait blocks for its time instead of returning at once, over and
// over (a spin).
TEST(EndTest, ArmingAgainForgetsAnEarlierSignal) {
  end_catch_signals(nullptr);
  raise(SIGTERM);  // only noted
  EXPECT_EQ(end_signal_caught(), SIGTERM);
  end_release_signals();
  end_catch_signals(nullptr);
  EXPECT_EQ(end_signal_caught(), 0);
  EXPECT_EQ(end_poll(nullptr, 0, 10), 0);  // the time ran out: no end signal ended it
  end_release_signals();
}

}  // namespace
