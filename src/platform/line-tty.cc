// The line behind the BIOS auxiliary-port entries: a serial device (or a pty
// slave), a TCP connection, or a command on a pty. Output is gathered and
// handed to the OS in one write before any read or wait; input is read in
// blocks. A line that closes goes silent: it is left out of every poll and
// what is written to it is dropped.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/tty.h"
#include "state/state.h"

namespace {

// Room for everything a fast host sends while the program is busy drawing.
constexpr size_t kLineInSize = 4096;
// Several packets of the longest kind with their padding.
constexpr size_t kLineOutSize = 1024;
// How long a spawned command gets to end after its hang-up, in 10 ms steps.
constexpr int kReapSteps = 100;

struct Line {
  LineKind kind;
  int fd;                 // -1: no line, or it closed
  const char* name;       // for messages: the device path or the --line value
  pid_t child;            // kExec: the command's process, until reaped
  bool device_saved;      // kDevice: `saved` restores it at the end
  termios saved;
  uint8_t config[kAuxConfigSize];
  uint8_t in[kLineInSize];
  size_t in_pos;
  size_t in_len;
  uint8_t out[kLineOutSize];
  size_t out_len;
};

Line line = {LineKind::kNone, -1, nullptr, 0, false, {}, {}, {}, 0, 0, {}, 0};

// The message of a line that cannot be used: the line, the call, the error.
bool fail(const char* call, const char* note = "") {
  fprintf(stderr, "quodle86: %s: %s: %s%s\n", line.name, call, strerror(errno), note);
  return false;
}

bool fail_in_use(const char* call) { return fail(call, " (the line is in use by another program)"); }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The peer is gone: the line says nothing from now on.
void line_closed() {
  if (line.fd < 0) return;
  if (line.kind == LineKind::kDevice) {
    if (line.device_saved) tcsetattr(line.fd, TCSANOW, &line.saved);
    ioctl(line.fd, TIOCNXCL);
  }
  close(line.fd);  // a command's session gets its hang-up from this
  line.fd = -1;
  line.out_len = 0;
}

bool open_device() {
  line.fd = open(line.name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd < 0) return errno == EBUSY ? fail_in_use("open") : fail("open");
  auto refuse = [](bool ok) {
    if (!ok) {
      close(line.fd);
      line.fd = -1;
    }
    return ok;
  };
  if (!isatty(line.fd)) {
    errno = ENOTTY;
    return refuse(fail("isatty", " (not a terminal)"));
  }
  if (flock(line.fd, LOCK_EX | LOCK_NB) != 0)
    return refuse(errno == EWOULDBLOCK ? fail_in_use("flock") : fail("flock"));
  if (ioctl(line.fd, TIOCEXCL) != 0) return refuse(fail("ioctl TIOCEXCL"));
  if (tcgetattr(line.fd, &line.saved) != 0) return refuse(fail("tcgetattr"));
  line.device_saved = true;
  // Raw 8-bit data without parity (the program sets bit 7 itself), no flow
  // control (XON and XOFF are the program's data), modem lines ignored.
  termios t = line.saved;
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 INPCK);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(line.fd, TCSANOW, &t) != 0) {
    ioctl(line.fd, TIOCNXCL);
    return refuse(fail("tcsetattr"));
  }
  return true;
}

bool open_tcp(const LineSpec& spec) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(spec.host, spec.port, &hints, &found);
  if (rc != 0) {
    fprintf(stderr, "quodle86: %s: getaddrinfo: %s\n", line.name, gai_strerror(rc));
    return false;
  }
  int err = 0;
  for (addrinfo* a = found; a && line.fd < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0 || connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (fd >= 0) close(fd);
      continue;
    }
    line.fd = fd;
  }
  freeaddrinfo(found);
  if (line.fd < 0) {
    errno = err;
    return fail("connect");
  }
  int on = 1;
  setsockopt(line.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_nonblocking(line.fd);
  return true;
}

// Runs `file` with `argv` on a pty of its own, in a session of its own.
bool open_command(const char* file, char* const argv[]) {
  winsize size = {24, 80, 0, 0};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return fail("openpty");
  // Raw before the command runs: what the program sends before the command
  // has set up its terminal must not come back as echo or be translated.
  termios t;
  if (tcgetattr(slave, &t) != 0) {
    fail("tcgetattr");
    close(master);
    close(slave);
    return false;
  }
  cfmakeraw(&t);
  t.c_iflag &= ~(IXOFF | IXANY);
  if (tcsetattr(slave, TCSANOW, &t) != 0) {
    fail("tcsetattr");
    close(master);
    close(slave);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
    close(master);
    close(slave);
    return false;
  }
  if (pid == 0) {
    close(master);
    if (login_tty(slave) != 0) _exit(127);  // a session of its own, the pty on 0, 1 and 2
    signal(SIGPIPE, SIG_DFL);  // ignored by the program, not by its command
    execv(file, argv);
    fprintf(stderr, "quodle86: %s: execv: %s\r\n", file, strerror(errno));
    _exit(127);
  }
  close(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  set_nonblocking(master);
  line.fd = master;
  line.child = pid;
  return true;
}

bool open_exec(const LineSpec& spec) {
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(spec.command), nullptr};
  return open_command("/bin/sh", argv);
}

// The bundled host, run directly: its directory needs no quoting.
bool open_bundled(const LineSpec& spec) {
  char name[] = "quodle-host", dir_opt[] = "--dir";
  char* argv[] = {name, dir_opt, const_cast<char*>(spec.serve_dir), nullptr};
  return open_command(spec.command, argv);
}

// Ends a spawned command: hang-up and SIGTERM to its session, then reaps it,
// with SIGKILL for one that outlives its grace time.
void end_command() {
  if (line.child <= 0) return;
  kill(-line.child, SIGHUP);
  kill(-line.child, SIGTERM);
  for (int step = 0; step < kReapSteps; ++step) {
    if (waitpid(line.child, nullptr, WNOHANG) != 0) {
      line.child = 0;
      return;
    }
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(-line.child, SIGKILL);
  waitpid(line.child, nullptr, 0);
  line.child = 0;
}

bool is_device() { return line.kind == LineKind::kDevice && line.fd >= 0; }

// Reads what the line has into the input buffer, without waiting.
void fill_input(bool hung_up) {
  if (line.fd < 0 || line.in_pos < line.in_len) return;
  line.in_pos = line.in_len = 0;
  ssize_t n = read(line.fd, line.in, sizeof line.in);
  if (n > 0) {
    line.in_len = static_cast<size_t>(n);
  } else if (n == 0 || hung_up || (errno != EAGAIN && errno != EINTR)) {
    line_closed();  // EOF, a pty whose command ended (EIO), a reset
  }
}

}  // namespace

bool line_open(const LineSpec& spec) {
  line_finish();
  line.kind = spec.kind;
  line.name = spec.kind == LineKind::kDevice ? spec.device : "line";
  memset(line.config, 0, sizeof line.config);
  line.config[kAuxBaudByte] = kBaudCodeDefault;
  static char spec_name[kHostMax + kPortMax + 8];
  switch (spec.kind) {
    case LineKind::kNone:
      return true;
    case LineKind::kDevice:
      return open_device();
    case LineKind::kTcp:
      snprintf(spec_name, sizeof spec_name, "tcp:%s:%s", spec.host, spec.port);
      line.name = spec_name;
      return open_tcp(spec);
    case LineKind::kExec:
      line.name = "exec";
      return open_exec(spec);
    case LineKind::kBundled:
      line.name = spec.command;
      return open_bundled(spec);
  }
  return false;
}

void line_finish() {
  line_flush();
  line_closed();
  end_command();
  line.kind = LineKind::kNone;
  line.device_saved = false;
  line.in_pos = line.in_len = 0;
}

void line_flush() {
  size_t done = 0;
  while (done < line.out_len && line.fd >= 0) {
    ssize_t n = write(line.fd, line.out + done, line.out_len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      line_closed();  // EPIPE, EIO, a reset: the bytes are dropped
      break;
    }
    // The peer is slow. Take what it sends meanwhile, so that neither side
    // waits on the other with both buffers full.
    pollfd p = {line.fd, POLLOUT, 0};
    if (line.in_pos >= line.in_len) p.events |= POLLIN;
    if (poll(&p, 1, -1) <= 0) continue;
    if (p.revents & POLLIN) fill_input(false);
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) line_closed();
  }
  line.out_len = 0;
}

bool line_bytes_waiting() { return line.in_pos < line.in_len; }

int line_poll_fd() { return line.fd; }

void line_read(short revents) { fill_input((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0); }

void line_hangup_now() {
  if (line.child > 0) kill(-line.child, SIGHUP);
}

// ---- BIOS auxiliary-port entries ----

void bios_aux_output(uint8_t b) {
  if (line.fd < 0) return;
  if (line.out_len == sizeof line.out) line_flush();
  line.out[line.out_len++] = b;
}

bool bios_aux_status() {
  if (line_bytes_waiting()) return true;
  line_flush();
  if (line.fd >= 0) {
    pollfd p = {line.fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) line_read(p.revents);
  }
  if (line_bytes_waiting()) return true;
  if (!console_keys_waiting()) console_flush();
  return false;
}

uint8_t bios_aux_input() {
  if (!bios_aux_status()) return 0;
  return line.in[line.in_pos++];
}

void bios_aux_discard() {
  line.in_pos = line.in_len = 0;
  if (line.fd < 0) return;
  // Only what the OS holds now: a host that keeps talking cannot hold the
  // program here.
  int pending = 0;
  if (ioctl(line.fd, FIONREAD, &pending) != 0) return;
  while (pending > 0 && line.fd >= 0) {
    fill_input(false);
    if (line.in_len == 0) break;
    pending -= static_cast<int>(line.in_len);
    line.in_pos = line.in_len = 0;
  }
}

void bios_aux_read_config(uint8_t* block) {
  uint32_t bps;
  if (is_device() && tty_get_speed(line.fd, &bps)) line.config[kAuxBaudByte] = baud_speed_code(bps);
  memcpy(block, line.config, sizeof line.config);
}

void bios_aux_write_config(const uint8_t* block) {
  memcpy(line.config, block, sizeof line.config);
  if (!is_device()) return;  // TCP, a command, no line: the speed is only kept
  line_flush();
  tty_set_speed(line.fd, baud_code_speed(block[kAuxBaudByte]));
}

void send_break() {
  if (!is_device()) return;
  line_flush();
  tcdrain(line.fd);
  tcsendbreak(line.fd, 0);
}
