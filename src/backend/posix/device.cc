// Opening a serial device (or a pty slave) as a line: raw 8-bit data, locked
// for this program alone (flock, TIOCEXCL and a lock file, backend/posix/lock.cc).
// Shared by the program's line and the host's.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/posix/posix.h"

namespace {

int device_refuse(const char* who, const char* path, int fd, const char* call, const char* note = "") {
  if (who) fprintf(stderr, "%s: %s: %s: %s%s\n", who, path, call, strerror(errno), note);
  if (fd >= 0) close(fd);
  return -1;
}

constexpr char kInUse[] = " (the line is in use by another program)";
// Room for the hint with a group and a user name of their longest.
constexpr size_t kHintSize = 192;

// A device the user may not open: the group that owns it and how to join
// it, when that is a group of its own (not root's).
const char* permission_hint(const char* path, char* hint, size_t size) {
  struct stat st;
  if (stat(path, &st) != 0 || st.st_gid == 0) return "";
  const group* g = getgrgid(st.st_gid);
  if (!g) return "";
  const passwd* pw = getpwuid(getuid());
  snprintf(hint, size, " (the device belongs to group %s: sudo usermod -aG %s %s, then log in again)", g->gr_name,
           g->gr_name, pw ? pw->pw_name : "USER");
  return hint;
}

}  // namespace

void tty_raw_mode(termios* t) {
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~(CSIZE | PARENB);
  t->c_cflag |= CS8;
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

int tty_open_device(const char* who, const char* path, termios* saved) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && who) {
    char hint[kHintSize];
    const char* note = permission_hint(path, hint, sizeof hint);
    errno = EACCES;
    return device_refuse(who, path, fd, "open", note);
  }
  if (fd < 0) return device_refuse(who, path, fd, "open", errno == EBUSY ? kInUse : "");
  if (!isatty(fd)) {
    errno = ENOTTY;
    return device_refuse(who, path, fd, "isatty", " (not a terminal)");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return device_refuse(who, path, fd, "flock", errno == EWOULDBLOCK ? kInUse : "");
  if (ioctl(fd, TIOCEXCL) != 0) return device_refuse(who, path, fd, "ioctl TIOCEXCL");
  if (!tty_lock_device(who, path)) {
    ioctl(fd, TIOCNXCL);
    close(fd);
    return -1;
  }
  if (tcgetattr(fd, saved) != 0) {
    tty_remove_lock();
    return device_refuse(who, path, fd, "tcgetattr");
  }
  // Raw 8-bit data without parity (the program sets bit 7 itself), no flow
  // control (XON and XOFF are the program's data), modem lines ignored.
  termios t = *saved;
  tty_raw_mode(&t);
  t.c_iflag &= ~INPCK;
  t.c_cflag &= ~(CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    ioctl(fd, TIOCNXCL);
    tty_remove_lock();
    errno = err;
    return device_refuse(who, path, fd, "tcsetattr");
  }
  return fd;
}

void tty_close_device(int fd, const termios* saved) {
  if (fd < 0) return;
  if (saved) tcsetattr(fd, TCSANOW, saved);
  ioctl(fd, TIOCNXCL);
  close(fd);
  tty_remove_lock();
}

bool tty_drop_pending(int fd) {
  int pending = 0;
  if (ioctl(fd, FIONREAD, &pending) != 0) return true;
  uint8_t scratch[512];
  while (pending > 0) {
    const size_t want = static_cast<size_t>(pending) < sizeof scratch ? static_cast<size_t>(pending) : sizeof scratch;
    const ssize_t n = read(fd, scratch, want);
    if (n > 0)
      pending -= static_cast<int>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return n < 0 && errno == EAGAIN;
  }
  return true;
}
