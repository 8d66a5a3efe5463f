// Ending by a signal, shared by the program's backend and the host's. The
// handler of an end signal only notes it; the backend then ends the program
// in its normal context. Every blocking wait is end_poll's ppoll, whose
// timeout the handler sets to zero: a signal that comes after the wait
// looked for one and before it sleeps ends it at once, with no descriptor
// to watch. A second end signal ends the program at once.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "backend/posix/posix.h"
#include "platform/platform.h"

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kSignalLimit = 65;

struct sigaction previous[kSignalLimit];
bool armed;  // between end_catch_signals and end_release_signals
void (*end_routine)();
bool ending;  // the end routine has run or is running
void (*restore_at_once)();

// The end signal that arrived, 0 while none did.
volatile sig_atomic_t end_signal;
// The timeout of the wait about to begin, which the kernel reads as ppoll
// starts: the handler makes it zero.
timespec wait_timeout;
// A wait with no end sleeps this long at a time.
constexpr time_t kLongWaitSeconds = 24 * 3600;

void on_end_signal(int sig) {
  if (end_signal == 0) {
    end_signal = sig;
    volatile timespec* t = &wait_timeout;
    t->tv_sec = 0;
    t->tv_nsec = 0;
    return;
  }
  if (restore_at_once) restore_at_once();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void end_catch_signals(void (*restore_now)()) {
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

void end_release_signals() {
  if (!armed) return;
  armed = false;
  for (int sig : kEndSignals) sigaction(sig, &previous[sig], nullptr);
}

void platform_on_end(void (*routine)()) { end_routine = routine; }

void end_run_routine() {
  if (ending) return;
  ending = true;
  if (end_routine) end_routine();
}

int end_poll_ns(pollfd* fds, nfds_t count, int64_t timeout_ns, const sigset_t* mask) {
  for (;;) {
    const bool forever = timeout_ns < 0;
    wait_timeout.tv_sec = forever ? kLongWaitSeconds : static_cast<time_t>(timeout_ns / 1000000000);
    wait_timeout.tv_nsec = forever ? 0 : static_cast<long>(timeout_ns % 1000000000);
    // The timeout is in place before the flag is read: a signal after the
    // read finds it and makes it zero.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (end_signal != 0) {
      errno = EINTR;
      return -1;
    }
    // The system call itself: the C library's ppoll copies the timeout
    // before the call, where a signal's zero would come too late.
    // The kernel's signal set is _NSIG bits, smaller than the C library's.
    const int ready = static_cast<int>(
        syscall(SYS_ppoll, count ? fds : nullptr, count, &wait_timeout, mask, mask ? _NSIG / 8 : 0));
    if (ready != 0 || !forever || end_signal != 0) return ready;
  }
}

int end_poll(pollfd* fds, nfds_t count, int timeout_ms, const sigset_t* mask) {
  return end_poll_ns(fds, count, timeout_ms < 0 ? -1 : int64_t{timeout_ms} * 1000000, mask);
}

int end_signal_caught() { return armed ? end_signal : 0; }

// The end signal takes its default course; should it be ignored by the
// parent's choice it still ends the program.
void end_die_of(int sig) {
  signal(sig, SIG_DFL);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, sig);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  raise(sig);
  _exit(128 + sig);
}
