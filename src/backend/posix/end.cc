// Ending by a signal, shared by the program's backend and the host's. The
// handler of an end signal only notes it and writes a byte to a pipe that
// every blocking poll of the backend watches; the backend then ends the
// program in its normal context. A second end signal ends it at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "backend/posix/posix.h"
#include "platform/platform.h"

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kSignalLimit = 65;

struct sigaction previous[kSignalLimit];
bool armed;  // between tty_catch_end_signals and tty_release_end_signals
void (*end_routine)();
bool ending;  // the end routine has run or is running
void (*restore_at_once)();

// The end signal that arrived, 0 while none did, and the pipe whose read
// end is readable from then on.
volatile sig_atomic_t end_signal;
int end_pipe[2] = {-1, -1};

void on_end_signal(int sig) {
  if (end_signal == 0) {
    end_signal = sig;
    int saved_errno = errno;
    char wake = 0;
    if (write(end_pipe[1], &wake, 1) < 0) {
      // Full already (a wake-up is pending) or gone: nothing more to do.
    }
    errno = saved_errno;
    return;
  }
  if (restore_at_once) restore_at_once();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void tty_catch_end_signals(void (*restore_now)()) {
  if (end_pipe[0] < 0 && pipe2(end_pipe, O_CLOEXEC | O_NONBLOCK) != 0) end_pipe[0] = end_pipe[1] = -1;
  // A wake-up left from an earlier arming (or from a forked copy of this
  // process) would make every poll return at once.
  char stale[16];
  while (end_pipe[0] >= 0 && read(end_pipe[0], stale, sizeof stale) > 0) {
  }
  restore_at_once = restore_now;
  end_signal = 0;
  ending = false;
  // No SA_RESTART: a blocking call the signal interrupts returns EINTR, and
  // its caller looks for the end before it waits again.
  struct sigaction action = {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndSignals) sigaction(sig, &action, &previous[sig]);
  armed = true;
}

void tty_release_end_signals() {
  if (!armed) return;
  armed = false;
  for (int sig : kEndSignals) sigaction(sig, &previous[sig], nullptr);
}

void platform_on_end(void (*routine)()) { end_routine = routine; }

void tty_run_end_routine() {
  if (ending) return;
  ending = true;
  if (end_routine) end_routine();
}

int tty_end_fd() { return end_pipe[0]; }

int tty_end_signal() { return armed ? end_signal : 0; }

// The end signal takes its default course; should it be ignored by the
// parent's choice it still ends the program.
void tty_die_of(int sig) {
  signal(sig, SIG_DFL);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, sig);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  raise(sig);
  _exit(128 + sig);
}
