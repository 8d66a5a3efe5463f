// Blocking until the keyboard or the line has input, in poll(): the program
// never spins while it waits. What was written to the screen and not yet
// shown sets a timeout: the wait shows it when its time comes and then
// blocks without one.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/tty.h"

namespace {

// The rest of a packet is on its way over a line of known speed: sleeps for
// the time all but its last byte take, answering keys at once meanwhile,
// then takes what came. True when the wait is over (a key, or line bytes).
bool sleep_for_due_bytes(bool keyboard, int64_t due_ns) {
  console_flush();  // a block of up to a packet's time: the screen first
  pollfd fds[2];
  nfds_t count = 0;
  if (keyboard) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  if (tty_end_fd() >= 0) fds[count++] = {tty_end_fd(), POLLIN, 0};
  timespec t = {static_cast<time_t>(due_ns / 1000000000), static_cast<long>(due_ns % 1000000000)};
  int ready = ppoll(count ? fds : nullptr, count, &t, nullptr);
  tty_check_end();
  if (ready > 0 && keyboard && fds[0].revents) {
    console_read_keys();
    console_keys_looked();
    return true;
  }
  line_read(0);
  return line_bytes_waiting();
}

// The smaller of two poll timeouts, -1 standing for none.
int earlier(int a, int b) { return a < 0 ? b : (b < 0 ? a : (a < b ? a : b)); }

}  // namespace

void platform_wait(bool line, bool keyboard) {
  line_flush();
  tty_check_end();
  if ((keyboard && console_keys_waiting()) || (line && line_bytes_waiting())) return;
  int64_t due_ns = line ? line_due_ns() : 0;
  if (due_ns > 0 && sleep_for_due_bytes(keyboard, due_ns)) return;
  pollfd fds[3];
  nfds_t count = 0;
  if (keyboard) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  // A device that went away is looked for again at intervals.
  int retry = line ? line_retry_timeout() : -1;
  int line_fd = line ? line_poll_fd() : -1;
  if (line_fd >= 0) fds[count++] = {line_fd, POLLIN, 0};
  const nfds_t watched = count;
  if (tty_end_fd() >= 0) fds[count++] = {tty_end_fd(), POLLIN, 0};
  // With nothing that can ever deliver (a closed line alone) this sleeps
  // until a signal ends the program.
  int screen = console_flush_wait_ms();
  int ready;
  for (;;) {
    if (screen == 0) {
      console_flush();
      screen = -1;
    }
    ready = poll(count ? fds : nullptr, count, earlier(retry, screen));
    if (ready != 0 || screen < 0 || (retry >= 0 && retry < screen)) break;
    // The screen's time came first: show it, then wait on for the rest.
    if (retry >= 0) retry -= screen;
    screen = 0;
  }
  tty_check_end();
  if (keyboard) console_keys_looked();
  if (ready <= 0) return;
  for (nfds_t i = 0; i < watched; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == STDIN_FILENO)
      console_read_keys();
    else
      line_read(fds[i].revents);
  }
}
