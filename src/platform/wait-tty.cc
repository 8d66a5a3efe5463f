// Blocking until the keyboard or the line has input, in poll(): the program
// never spins while it waits.
#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/tty.h"

void platform_wait(bool line, bool keyboard) {
  line_flush();
  console_flush();
  if ((keyboard && console_keys_waiting()) || (line && line_bytes_waiting())) return;
  pollfd fds[2];
  nfds_t count = 0;
  if (keyboard) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  int line_fd = line ? line_poll_fd() : -1;
  if (line_fd >= 0) fds[count++] = {line_fd, POLLIN, 0};
  // With nothing that can ever deliver (a closed line alone) this sleeps
  // until a signal ends the program.
  if (poll(count ? fds : nullptr, count, -1) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == STDIN_FILENO)
      console_read_keys();
    else
      line_read(fds[i].revents);
  }
}
