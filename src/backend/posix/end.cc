// Ending by a signal, shared by the program's backend and the host's. The
// handler of an end signal only notes it; the backend then ends the program
// in its normal context. Every blocking wait is end_poll's ppoll, whose
// timeout the handler sets to zero: a signal that comes after the wait
// looked for one and before it sleeps ends it at once, with no descriptor
// to watch. A second end signal ends the program at once.
//
// A wait that watches descriptors passes ppoll no timeout at all: a timeout
// arms a kernel timer on every call, which costs more than the rest of a
// wait while packets flow. Its deadline goes instead to one timer of the
// program's (SIGALRM, blocked outside the waits and let in by ppoll's
// mask), armed for the earliest deadline and left armed when a wait ends
// early: the next wait, whose deadline is later, needs no call. During a
// transfer it rings a few times in each frame interval, not once a packet.
// An end signal raises SIGALRM, so that a wait about to begin ends at once.
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "backend/posix/posix.h"
#include "backend/posix/testing.h"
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

// The waits' timer: on between end_catch_signals and end_release_signals.
struct Alarm {
  bool on;
  timer_t timer;
  int64_t at_ns;          // the deadline it is armed for, 0 for none
  sigset_t outside;       // the signal mask outside the waits, SIGALRM blocked
  struct sigaction previous;
};
Alarm alarm_state;
volatile sig_atomic_t alarm_rang;
uint32_t alarm_rings;  // rings seen by the waits, for the tests

// A timer that rings for nearly every wait costs more than the timeouts it
// stands in for (a paced line, whose packets take as long as a deadline):
// when it rings within kFewWaits waits of its last ring, the next
// kTimeoutWaits waits with a deadline pass it to ppoll, then the timer is
// tried again. Over a pty it rings once in a hundred waits or more.
constexpr int kFewWaits = 16;
constexpr int kTimeoutWaits = 256;
int waits_since_ring;
int timeout_waits_left;

void on_alarm(int) { alarm_rang = 1; }

void on_end_signal(int sig) {
  if (end_signal == 0) {
    end_signal = sig;
    volatile timespec* t = &wait_timeout;
    t->tv_sec = 0;
    t->tv_nsec = 0;
    if (alarm_state.on) raise(SIGALRM);  // pending until the wait lets it in
    return;
  }
  if (restore_at_once) restore_at_once();
  signal(sig, SIG_DFL);
  raise(sig);
}

// The waits' timer, SIGALRM blocked outside them. Without it (a failed
// timer_create) every wait passes its timeout to ppoll.
void alarm_start() {
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  if (timer_create(CLOCK_MONOTONIC, &event, &alarm_state.timer) != 0) return;
  sigaction(SIGALRM, &action, &alarm_state.previous);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigprocmask(SIG_BLOCK, &block, &alarm_state.outside);
  sigaddset(&alarm_state.outside, SIGALRM);
  alarm_state.at_ns = 0;
  alarm_rang = 0;
  waits_since_ring = 0;
  timeout_waits_left = 0;
  alarm_state.on = true;
}

void alarm_stop() {
  if (!alarm_state.on) return;
  alarm_state.on = false;
  timer_delete(alarm_state.timer);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);  // one still pending is taken by on_alarm
  sigaction(SIGALRM, &alarm_state.previous, nullptr);
}

// A timer armed this much after a deadline serves it: the waits' timeouts
// come in whole milliseconds from a moving clock, so the same deadline
// comes back up to a millisecond earlier, and each would arm it anew.
constexpr int64_t kAlarmSlackNs = 1000000;

// The timer rings by `deadline_ns` (or within kAlarmSlackNs of it): armed
// for it unless it already rings then and has not rung yet (a ring may have
// been let in by any wait, so the time tells, not the ring). False when it
// cannot be armed.
bool alarm_by(int64_t deadline_ns, int64_t now_ns) {
  const int64_t at = alarm_state.at_ns;
  if (at != 0 && at <= deadline_ns + kAlarmSlackNs && at > now_ns) return true;
  itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  if (timer_settime(alarm_state.timer, TIMER_ABSTIME, &when, nullptr) != 0) return false;
  alarm_state.at_ns = deadline_ns;
  return true;
}

// end_poll_ns for descriptors, the deadline on the timer: ppoll itself
// has no timeout. -2 when the timer cannot be used.
int poll_by_alarm(pollfd* fds, nfds_t count, int64_t timeout_ns, const sigset_t* mask) {
  const int64_t start = clock_now_ns();
  const int64_t deadline = timeout_ns < 0 ? -1 : start + timeout_ns;
  sigset_t let_in = mask ? *mask : alarm_state.outside;
  sigdelset(&let_in, SIGALRM);
  if (deadline >= 0) ++waits_since_ring;
  for (int64_t now = start;;) {
    if (deadline >= 0 && !alarm_by(deadline, now)) return -2;
    alarm_rang = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (end_signal != 0) break;
    const int ready = static_cast<int>(syscall(SYS_ppoll, fds, count, nullptr, &let_in, _NSIG / 8));
    if (ready >= 0 || errno != EINTR) return ready;
    // ppoll lets one signal in per return: the timer's ring alone is ours.
    if (end_signal != 0 || !alarm_rang) break;
    ++alarm_rings;
    if (waits_since_ring < kFewWaits) timeout_waits_left = kTimeoutWaits;
    waits_since_ring = 0;
    now = clock_now_ns();
    if (deadline >= 0 && now >= deadline) return 0;
  }
  errno = EINTR;
  return -1;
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
  alarm_start();
}

void end_release_signals() {
  if (!armed) return;
  armed = false;
  for (int sig : kEndSignals) sigaction(sig, &previous[sig], nullptr);
  alarm_stop();
}

void platform_on_end(void (*routine)()) { end_routine = routine; }

void end_run_routine() {
  if (ending) return;
  ending = true;
  if (end_routine) end_routine();
}

int end_sleep_ns(pollfd* fds, nfds_t count, int64_t timeout_ns, const sigset_t* mask) {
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

int end_poll_ns(pollfd* fds, nfds_t count, int64_t timeout_ns, const sigset_t* mask) {
  // A wait that watches nothing is a sleep, and one of no time a look: the
  // timeout is theirs.
  if (alarm_state.on && count > 0 && timeout_ns != 0) {
    if (timeout_ns > 0 && timeout_waits_left > 0) {
      --timeout_waits_left;
    } else {
      const int ready = poll_by_alarm(fds, count, timeout_ns, mask);
      if (ready != -2) return ready;
    }
  }
  return end_sleep_ns(fds, count, timeout_ns, mask);
}

int end_poll(pollfd* fds, nfds_t count, int timeout_ms, const sigset_t* mask) {
  return end_poll_ns(fds, count, timeout_ms < 0 ? -1 : int64_t{timeout_ms} * 1000000, mask);
}

uint32_t end_alarm_rings() { return alarm_rings; }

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
