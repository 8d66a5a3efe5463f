// Blocking until the keyboard or the line has input, in poll(): the program
// never spins while it waits. What was written to the screen and not yet
// shown sets a timeout: the wait shows it when its time comes and then
// blocks without one. The rest of a packet trickling in on a line of known
// speed is slept for with only the keyboard watched. A change of the
// terminal's size (SIGWINCH, blocked elsewhere) is let in only here and
// passed on to the host's pty.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "backend/terminal/terminal.h"
#include "platform/platform.h"

namespace {

int64_t now_ms() { return tty_now_ns() / 1000000; }

volatile sig_atomic_t window_changed;
bool watching_window;
struct sigaction previous_winch;
sigset_t previous_mask;
sigset_t wait_mask;  // the mask while blocked in a wait: SIGWINCH let in

void on_window_change(int) { window_changed = 1; }

// ppoll with SIGWINCH let in, the size change passed on after it.
int wait_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  const int ready = tty_poll(fds, count, timeout_ms, watching_window ? &wait_mask : nullptr);
  if (window_changed) {
    window_changed = 0;
    line_follow_window();
  }
  return ready;
}

// During a transfer the answer comes within microseconds: the line alone is
// waited for this long first, and the keyboard only after it (keys typed
// meanwhile are seen by the key looks between packets), so that a packet's
// wait watches one descriptor.
constexpr int kLineFirstMs = 20;

// Sleeps for the rest of a packet, answering keys at once meanwhile, then
// takes what came. True when the wait is over (a key, or line bytes).
bool wait_sleep_for_due_bytes(bool keyboard, int64_t due_ns) {
  console_frame_tick();  // a block of up to a packet's time: the screen first
  pollfd fds[1];
  nfds_t count = 0;
  if (keyboard) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  int ready = tty_poll_ns(fds, count, due_ns);
  tty_check_end();
  if (ready > 0 && keyboard && fds[0].revents) {
    console_read_keys();
    console_keys_looked();
    return true;
  }
  line_read_after_sleep();
  return line_bytes_waiting();
}

// The smaller of two poll timeouts, -1 standing for none.
int earlier(int a, int b) { return a < 0 ? b : (b < 0 ? a : (a < b ? a : b)); }

// platform_wait with an end: `end_ms` on the monotonic clock, -1 for none.
// False when the end came first.
bool wait_until(bool line, bool keyboard, int64_t end_ms) {
  line_flush();
  tty_check_end();
  if (dos_keys_ended()) keyboard = false;  // a script's end stays readable: never polled
  if ((keyboard && console_keys_waiting()) || (line && line_bytes_waiting())) {
    console_flush_due();
    return true;
  }
  const int64_t due_ns = line ? line_due_ns() : 0;
  if (due_ns > 0 && wait_sleep_for_due_bytes(keyboard, due_ns)) return true;
  // A device that went away is looked for again at intervals.
  const int retry = line ? line_retry_timeout() : -1;
  const int64_t retry_end = retry >= 0 ? now_ms() + retry : -1;
  const int line_fd = line ? line_poll_fd() : -1;
  pollfd fds[2];
  nfds_t count, watched;
  int ready;
  bool line_first = keyboard && line_fd >= 0 && console_frames_on();
  for (;;) {
    int screen = console_flush_wait_ms();
    if (screen == 0) {
      console_frame_tick();
      // What a slow terminal refused goes again on the next frame.
      screen = console_flush_wait_ms();
      if (screen == 0) screen = 1;
    }
    count = 0;
    if (keyboard && !line_first) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    if (line_fd >= 0) fds[count++] = {line_fd, POLLIN, 0};
    watched = count;
    int timeout = screen;
    if (retry_end >= 0) timeout = earlier(timeout, static_cast<int>(std::max<int64_t>(0, retry_end - now_ms())));
    if (end_ms >= 0) timeout = earlier(timeout, static_cast<int>(std::max<int64_t>(0, end_ms - now_ms())));
    if (line_first) timeout = earlier(timeout, kLineFirstMs);
    // With nothing that can ever deliver (a closed line alone) and no end
    // this sleeps until a signal ends the program.
    ready = wait_poll(fds, count, timeout);
    if (keyboard && !line_first) console_keys_looked();
    if (line_first && ready == 0) {
      line_first = false;
      continue;
    }
    if (ready != 0 || timeout < 0) break;
    if (retry_end >= 0 && now_ms() >= retry_end) break;  // time to look for the device
    if (end_ms >= 0 && now_ms() >= end_ms) {
      tty_check_end();
      return false;
    }
  }
  tty_check_end();
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < watched; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == STDIN_FILENO)
      console_read_keys();
    else
      line_read(fds[i].revents);
  }
  return true;
}

}  // namespace

void tty_watch_window() {
  if (watching_window) return;
  struct sigaction action = {};
  action.sa_handler = on_window_change;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, &previous_winch);
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigprocmask(SIG_BLOCK, &winch, &previous_mask);
  wait_mask = previous_mask;
  sigdelset(&wait_mask, SIGWINCH);
  window_changed = 0;
  watching_window = true;
}

void tty_release_window() {
  if (!watching_window) return;
  watching_window = false;
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGWINCH, &previous_winch, nullptr);
}

void platform_wait(bool line, bool keyboard) { wait_until(line, keyboard, -1); }

bool platform_timed_out() { return false; }

uint32_t platform_clock_ms() { return static_cast<uint32_t>(now_ms()); }

bool platform_wait_line(int ms) {
  const int64_t end_ms = now_ms() + ms;
  for (;;) {
    if (bios_aux_status()) return true;
    if (bios_aux_closed() || !wait_until(true, false, end_ms)) return false;
  }
}
