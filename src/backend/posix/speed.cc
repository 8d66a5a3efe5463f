// Line speeds through termios2: a speed with a B constant is set with it, and
// the others (45.5 and 2000 of the speed table) through the kernel's
// arbitrary-speed interface. The kernel's termios structures clash with the
// C library's, so nothing else that uses termios lives in this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Standard {
  uint32_t bps;
  unsigned code;
};

constexpr Standard kStandard[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {300, B300},   {600, B600},   {1200, B1200}, {1800, B1800},   {2400, B2400},
    {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
    {115200, B115200},
};

unsigned speed_constant(uint32_t bps) {
  for (const Standard& s : kStandard)
    if (s.bps == bps) return s.code;
  return BOTHER;
}

}  // namespace

bool tty_get_speed(int fd, uint32_t* bps) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  *bps = t.c_ospeed;
  return true;
}

bool tty_set_speed(int fd, uint32_t bps) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  unsigned code = speed_constant(bps);
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed: as the output
  t.c_cflag |= code;
  t.c_ispeed = bps;
  t.c_ospeed = bps;
  return ioctl(fd, TCSETSW2, &t) == 0;
}

bool tty_set_start_speed(const char* who, const char* name, int fd, uint32_t bps) {
  if (!tty_set_speed(fd, bps)) {
    fprintf(stderr, "%s: %s: ioctl TCSETSW2: %s (speed refused)\n", who, name, strerror(errno));
    return false;
  }
  uint32_t now = 0;
  if (!tty_get_speed(fd, &now)) {
    fprintf(stderr, "%s: %s: ioctl TCGETS2: %s\n", who, name, strerror(errno));
    return false;
  }
  if (now == bps) return true;
  fprintf(stderr, "%s: %s: speed %u refused: the device runs at %u\n", who, name,
          static_cast<unsigned>(bps), static_cast<unsigned>(now));
  return false;
}
