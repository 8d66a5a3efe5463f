// Blocking until the keyboard or the line has input, in poll(): the program
// never spins while it waits.
#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/tty.h"

void platform_wait(bool line, bool keyboard) {
  line_flush();
  console_flush();
  tty_check_end();
  if ((keyboard && console_keys_waiting()) || (line && line_bytes_waiting())) return;
  pollfd fds[3];
  nfds_t count = 0;
  if (keyboard) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  // A device that went away is looked for again at intervals.
  int timeout = line ? line_retry_timeout() : -1;
  int line_fd = line ? line_poll_fd() : -1;
  if (line_fd >= 0) fds[count++] = {line_fd, POLLIN, 0};
  const nfds_t watched = count;
  if (tty_end_fd() >= 0) fds[count++] = {tty_end_fd(), POLLIN, 0};
  // With nothing that can ever deliver (a closed line alone) this sleeps
  // until a signal ends the program.
  int ready = poll(count ? fds : nullptr, count, timeout);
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
