// Ending by a signal, shared by the program's backend and the host's. The
// end signals are blocked except inside the backend's waits (ppoll with
// tty_wait_mask), so that one that comes just before a wait wakes it and
// one that comes elsewhere waits for the next: the handler only notes it,
// and the backend ends the program in its normal context. A code path that
// never waits (a line that always has bytes) looks for a held-back one every
// kEndLookNs. A second end signal ends the program at once.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "backend/posix/posix.h"
#include "platform/platform.h"

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kSignalLimit = 65;
// How often tty_end_signal looks for an end signal held back outside the waits.
constexpr int64_t kEndLookNs = 50 * 1000 * 1000;

struct sigaction previous[kSignalLimit];
bool armed;  // between tty_catch_end_signals and tty_release_end_signals
void (*end_routine)();
bool ending;  // the end routine has run or is running
void (*restore_at_once)();

// The end signal that arrived, 0 while none did.
volatile sig_atomic_t end_signal;
// The mask found at the start, and the one the waits run with: it, less
// the end signals.
sigset_t start_mask;
sigset_t wait_mask;
sigset_t end_set;
int64_t end_looked;

void on_end_signal(int sig) {
  if (end_signal == 0) {
    end_signal = sig;
    return;
  }
  if (restore_at_once) restore_at_once();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void tty_catch_end_signals(void (*restore_now)()) {
  restore_at_once = restore_now;
  end_signal = 0;
  ending = false;
  // No SA_RESTART: a blocking call the signal interrupts returns EINTR, and
  // its caller looks for the end before it waits again.
  struct sigaction action = {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndSignals) sigaction(sig, &action, &previous[sig]);
  sigemptyset(&end_set);
  for (int sig : kEndSignals) sigaddset(&end_set, sig);
  sigprocmask(SIG_BLOCK, &end_set, &start_mask);
  wait_mask = start_mask;
  for (int sig : kEndSignals) sigdelset(&wait_mask, sig);
  armed = true;
}

void tty_release_end_signals() {
  if (!armed) return;
  armed = false;
  for (int sig : kEndSignals) sigaction(sig, &previous[sig], nullptr);
  sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

const sigset_t* tty_wait_mask() { return armed ? &wait_mask : nullptr; }

int tty_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (timeout_ms < 0) return ppoll(count ? fds : nullptr, count, nullptr, tty_wait_mask());
  const timespec t = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(count ? fds : nullptr, count, &t, tty_wait_mask());
}

void tty_signal_mask_for_child() {
  if (armed) sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

void platform_on_end(void (*routine)()) { end_routine = routine; }

void tty_run_end_routine() {
  if (ending) return;
  ending = true;
  if (end_routine) end_routine();
}

int tty_end_signal() {
  if (!armed) return 0;
  if (end_signal == 0) {
    const int64_t now = tty_now_ns();
    if (now - end_looked >= kEndLookNs) {
      end_looked = now;
      const timespec none = {0, 0};
      const int sig = sigtimedwait(&end_set, nullptr, &none);
      if (sig > 0) end_signal = sig;
    }
  }
  return end_signal;
}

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
