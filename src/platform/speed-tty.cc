// Line speeds through termios2: any speed the device takes, including the
// ones without a B constant (45.5, 2000). The kernel's termios structures
// clash with the C library's, so nothing else lives in this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

bool tty_get_speed(int fd, uint32_t* bps) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  *bps = t.c_ospeed;
  return true;
}

bool tty_set_speed(int fd, uint32_t bps) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  return ioctl(fd, TCSETSW2, &t) == 0;
}
