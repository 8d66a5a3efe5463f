// Blocking until the keyboard or the line has input, in poll(): the program
// never spins while it waits. What was written to the screen and not yet
// shown sets a timeout: the wait shows it when its time comes and then
// blocks without one. The rest of a packet on a device line is waited for
// in one wakeup.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/tty.h"

namespace {

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The smaller of two poll timeouts, -1 standing for none.
int earlier(int a, int b) { return a < 0 ? b : (b < 0 ? a : (a < b ? a : b)); }

}  // namespace

void platform_wait(bool line, bool keyboard) {
  line_flush();
  tty_check_end();
  if ((keyboard && console_keys_waiting()) || (line && line_bytes_waiting())) return;
  // A device that went away is looked for again at intervals.
  const int retry = line ? line_retry_timeout() : -1;
  const int64_t retry_end = retry >= 0 ? now_ms() + retry : -1;
  const int line_fd = line ? line_poll_fd() : -1;
  // The rest of a packet on its way: one wakeup when it is all in.
  const int64_t rest = line ? line_arm_rest() : -1;
  int64_t rest_end = rest >= 0 ? now_ms() + rest : -1;
  pollfd fds[3];
  nfds_t count, watched;
  int ready;
  for (;;) {
    int screen = console_flush_wait_ms();
    if (screen == 0) {
      console_flush();
      screen = -1;
    }
    // The keyboard was asked a moment ago (the wait for the previous packet
    // did): until it is due again, the line alone is watched.
    const int keys_in = keyboard ? console_key_look_ms() : -1;
    count = 0;
    if (keys_in == 0) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    if (line_fd >= 0) fds[count++] = {line_fd, POLLIN, 0};
    watched = count;
    if (tty_end_fd() >= 0) fds[count++] = {tty_end_fd(), POLLIN, 0};
    int timeout = earlier(screen, keys_in > 0 ? keys_in : -1);
    if (retry_end >= 0) timeout = earlier(timeout, static_cast<int>(std::max<int64_t>(0, retry_end - now_ms())));
    if (rest_end >= 0) timeout = earlier(timeout, static_cast<int>(std::max<int64_t>(0, rest_end - now_ms())));
    // With nothing that can ever deliver (a closed line alone) this sleeps
    // until a signal ends the program.
    ready = poll(count ? fds : nullptr, count, timeout);
    if (keys_in == 0) console_keys_looked();
    if (ready != 0 || timeout < 0) break;
    if (retry_end >= 0 && now_ms() >= retry_end) break;  // time to look for the device
    if (rest_end >= 0 && now_ms() >= rest_end) {
      line_disarm_rest();  // the rest came short: take what is there
      rest_end = -1;
      line_read(0);
      if (line_bytes_waiting()) break;
    }
  }
  if (rest_end >= 0) line_disarm_rest();
  tty_check_end();
  if (ready <= 0) return;
  for (nfds_t i = 0; i < watched; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == STDIN_FILENO)
      console_read_keys();
    else
      line_read(fds[i].revents);
  }
}
