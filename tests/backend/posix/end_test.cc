// The end signals and the backends' one blocking wait: an end signal ends a
// wait it comes in, and one that came just before it, with no descriptor
// to watch. Each case runs in a child, which the signal handlers belong to.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/posix/posix.h"
#include "backend/posix/testing.h"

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

// The waits an end signal must end: one that watches nothing and has no
// end (its timeout in ppoll), and two on a descriptor that never becomes
// ready (no timeout in ppoll: the deadline, if any, on the waits' timer).
enum class WaitKind { kNothingForever, kDescriptorForever, kDescriptorDeadline };

// 0 when the wait came back for the end signal.
int wait_for_the_end(int ready_fd, WaitKind kind) {
  end_catch_signals(nullptr);
  int never[2];
  if (pipe(never) != 0) return 2;
  pollfd fd = {never[0], POLLIN, 0};
  if (ready_fd >= 0 && write(ready_fd, "r", 1) != 1) return 3;
  const int got = kind == WaitKind::kNothingForever ? end_poll(nullptr, 0, -1)
                                                     : end_poll(&fd, 1, kind == WaitKind::kDescriptorForever ? -1 : 60000);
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
  for (int round = 0; round < 300; ++round) {
    const WaitKind kind = static_cast<WaitKind>(round % 3);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      _exit(wait_for_the_end(ready[1], kind));
    }
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    if (round % 2) usleep(round % 7 * 10);
    kill(pid, SIGTERM);
    ASSERT_EQ(exit_within(pid, 10000), 0) << "round " << round << ", wait kind " << round % 3;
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

// ---- waits on descriptors: the deadline on the waits' timer ----
// (The rounds here go by the clock only where the outcome does not depend
// on how soon the process runs again.)

int64_t ms_since(int64_t start_ns) { return (clock_now_ns() - start_ns) / 1000000; }

// Runs `body` in a child with the end signals caught; its exit status.
int in_child(int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    end_catch_signals(nullptr);
    _exit(body());
  }
  return exit_within(pid, 20000);
}

// A pipe whose read end never becomes readable unless written to.
struct Pipe {
  int fds[2];
  Pipe() { (void)!pipe(fds); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  pollfd in() { return {fds[0], POLLIN, 0}; }
};

// A wait that ends at once leaves the timer armed for its deadline; the
// later waits, with earlier and later deadlines, each end at their own: not
// before (the ring of an earlier deadline is not theirs), and not never
// (a ring that came while no wait was on is not taken for a timer armed).
int deadlines_each_their_own() {
  Pipe p;
  char c;
  pollfd fd = p.in();
  // Ready at once: the timer stays armed for 5 s.
  if (write(p.fds[1], "x", 1) != 1 || end_poll(&fd, 1, 5000) != 1 || read(p.fds[0], &c, 1) != 1) return 1;
  fd = p.in();
  int64_t t = clock_now_ns();
  if (end_poll(&fd, 1, 40) != 0) return 2;
  if (ms_since(t) < 40 || ms_since(t) >= 4000) return 3;  // its own deadline, not the armed one's
  fd = p.in();
  if (write(p.fds[1], "x", 1) != 1 || end_poll(&fd, 1, 100) != 1 || read(p.fds[0], &c, 1) != 1) return 4;
  fd = p.in();
  t = clock_now_ns();
  if (end_poll(&fd, 1, 300) != 0 || ms_since(t) < 300) return 5;  // the 100 ms ring falls inside
  // The timer rings in a wait of another kind; the next wait still has one.
  fd = p.in();
  if (write(p.fds[1], "x", 1) != 1 || end_poll(&fd, 1, 50) != 1 || read(p.fds[0], &c, 1) != 1) return 6;
  sigset_t all_in;
  sigemptyset(&all_in);
  end_poll(nullptr, 0, 120, &all_in);  // a sleep that takes the ring
  fd = p.in();
  t = clock_now_ns();
  if (end_poll(&fd, 1, 200) != 0 || ms_since(t) < 200) return 7;
  return 0;
}

TEST(EndTest, EachWaitEndsAtItsOwnDeadline) { EXPECT_EQ(in_child(deadlines_each_their_own), 0); }

// Waits that all last their time (a paced line): after a few rings the
// timeouts go to ppoll, each wait still ending at its deadline.
int waits_that_time_out() {
  Pipe p;
  const uint32_t before = end_alarm_rings();
  for (int i = 0; i < 200; ++i) {
    pollfd fd = p.in();
    const int64_t t = clock_now_ns();
    if (end_poll(&fd, 1, 2) != 0 || ms_since(t) < 2) return 1;
  }
  return end_alarm_rings() - before < 40 ? 0 : 2;
}

TEST(EndTest, WaitsThatLastTheirTimeTakeTheTimeoutsBack) { EXPECT_EQ(in_child(waits_that_time_out), 0); }

int pipe_write_end;
void* write_later(void*) {
  const int64_t t = clock_now_ns();
  while (ms_since(t) < 250) usleep(10000);  // well after the armed timer rings
  (void)!write(pipe_write_end, "x", 1);
  return nullptr;
}

// A wait with no deadline is not ended by the ring of an earlier one: it
// returns for its descriptor.
int no_deadline_outlasts_the_timer() {
  Pipe p;
  pollfd fd = p.in();
  if (write(p.fds[1], "x", 1) != 1 || end_poll(&fd, 1, 30) != 1) return 1;
  char c;
  if (read(p.fds[0], &c, 1) != 1) return 2;
  pipe_write_end = p.fds[1];
  pthread_t writer;
  if (pthread_create(&writer, nullptr, write_later, nullptr) != 0) return 3;
  fd = p.in();
  const int got = end_poll(&fd, 1, -1);
  pthread_join(writer, nullptr);
  return got == 1 && (fd.revents & POLLIN) ? 0 : 4;
}

TEST(EndTest, AWaitWithoutDeadlineOutlastsTheTimer) { EXPECT_EQ(in_child(no_deadline_outlasts_the_timer), 0); }

volatile sig_atomic_t user_signals;
void on_user_signal(int) { user_signals = user_signals + 1; }

// A signal the caller lets in ends the wait for the caller to look, though
// its deadline is far, even when the timer rings in the same moment.
int a_let_in_signal_returns() {
  struct sigaction action = {};
  action.sa_handler = on_user_signal;
  sigaction(SIGUSR1, &action, nullptr);
  sigset_t usr1, outside;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &outside);
  sigdelset(&outside, SIGUSR1);
  Pipe p;
  char c;
  pollfd fd = p.in();
  if (write(p.fds[1], "x", 1) != 1 || end_poll(&fd, 1, 20) != 1 || read(p.fds[0], &c, 1) != 1) return 1;
  end_poll(nullptr, 0, 60);  // the timer's ring is pending
  raise(SIGUSR1);            // and so is this: the wait lets both in at once
  fd = p.in();
  errno = 0;
  const int got = end_poll(&fd, 1, 10000, &outside);
  return got == -1 && errno == EINTR && user_signals == 1 && end_signal_caught() == 0 ? 0 : 2;
}

TEST(EndTest, ASignalTheWaitLetsInEndsIt) { EXPECT_EQ(in_child(a_let_in_signal_returns), 0); }

}  // namespace
