// The line behind the BIOS auxiliary-port entries: a serial device (or a pty
// slave), a TCP connection, or a command on a pty. Output is gathered and
// handed to the OS in one write before any read or wait; input is read in
// blocks. A line that closes goes silent: it is left out of every poll and
// what is written to it is dropped.
//
// A device that goes away (a USB adapter unplugged: a hang-up, EIO, or its
// node gone) is looked for again under the same name every
// kReopenInterval, from the waits of platform_wait (a poll timeout, never a
// spin), and reopened as it was: raw, locked, at the speed it last ran at.
// Meanwhile it is silent. A pty slave named by its own /dev/pts/N is not
// looked for: its number goes to whatever pty is made next, often someone's
// terminal session.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/posix/pace.h"
#include "backend/posix/posix.h"
#include "backend/quodle86/line.h"
#include "platform/platform.h"
#include "platform/speeds.h"

namespace {

// Room for everything a fast host sends while the program is busy drawing.
constexpr size_t kLineInSize = 4096;
// Several packets of the longest kind with their padding.
constexpr size_t kLineOutSize = 1024;
// A command's pty when no size is given.
constexpr winsize kDefaultWindow = {24, 80, 0, 0};
// How long a spawned command gets to end after its hang-up, in 10 ms steps.
constexpr int kReapSteps = 100;
// Between two attempts to open a device that went away.
constexpr int kReopenInterval = 500;  // ms
// A pty slave's path, /dev/pts/N.
constexpr size_t kPtyNameSize = 64;

struct Line {
  LineKind kind;
  int fd;                 // -1: no line, or it closed
  const char* name;       // for messages: the device path or the --line value
  pid_t child;            // kExec: the command's process, until reaped
  char pty_name[kPtyNameSize];  // kExec: the command's side of its pty, "" unknown
  bool device_saved;      // kDevice: `saved` restores it at the end
  termios saved;
  uint8_t config[kAuxConfigSize];
  uint8_t in[kLineInSize];
  size_t in_pos;
  size_t in_len;
  uint8_t out[kLineOutSize];
  size_t out_len;
  bool sent;              // output went out since the last read
  bool lost;              // kDevice: gone, and looked for again
  bool reopening;         // an attempt to open it again: failures are quiet
  timespec retry_at;      // while lost: the next attempt
  LinePace pace;          // kDevice: its speed (0 unknown), bytes due
};

Line line = {LineKind::kNone, -1, nullptr, 0, {}, false, {}, {}, {}, 0, 0, {}, 0, false, false, false, {}, {}};

// The message of a line that cannot be used: the line, the call, the error.
bool line_fail(const char* call, const char* note = "") {
  if (line.reopening) return false;
  fprintf(stderr, "quodle86: %s: %s: %s%s\n", line.name, call, strerror(errno), note);
  return false;
}


void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

timespec now_plus(int ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    ++t.tv_sec;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Milliseconds from now until `t`, at least 0 (rounded up).
int ms_until(const timespec& t) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = (t.tv_sec - now.tv_sec) * 1000000000LL + (t.tv_nsec - now.tv_nsec);
  return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
}

bool reopenable() {
  return line.kind == LineKind::kDevice && strncmp(line.name, "/dev/pts/", 9) != 0;
}

// The peer is gone: the line says nothing from now on, or (a device) until
// it is back.
void line_closed() {
  if (line.fd < 0) return;
  if (line.kind == LineKind::kDevice) {
    if (line.device_saved) tcsetattr(line.fd, TCSANOW, &line.saved);
    ioctl(line.fd, TIOCNXCL);
    line.device_saved = false;
    tty_remove_lock();
  }
  close(line.fd);  // a command's session gets its hang-up from this
  line.fd = -1;
  line.out_len = 0;
  if (reopenable()) {
    line.lost = true;
    line.retry_at = now_plus(kReopenInterval);
  }
}

// Opens the device at `speed` (0: as it is); opened again after it went
// away, at the speed it last ran at.
bool line_open_device(uint32_t speed) {
  line.fd = tty_open_device(line.reopening ? nullptr : "quodle86", line.name, &line.saved);
  line.device_saved = line.fd >= 0;
  if (line.fd < 0) return false;
  if (line.pace.bps != 0 && tty_set_speed(line.fd, line.pace.bps)) return true;
  if (speed != 0 && !tty_set_start_speed("quodle86", line.name, line.fd, speed)) {
    tcsetattr(line.fd, TCSANOW, &line.saved);
    ioctl(line.fd, TIOCNXCL);
    close(line.fd);
    tty_remove_lock();
    line.fd = -1;
    line.device_saved = false;
    return false;
  }
  if (!tty_get_speed(line.fd, &line.pace.bps)) line.pace.bps = 0;
  return true;
}

// One attempt to open a device that went away; quiet when it fails.
void try_reopen() {
  line.reopening = true;
  bool back = line_open_device(0);
  line.reopening = false;
  if (back) {
    line.lost = false;
    line.in_pos = line.in_len = 0;
  } else {
    line.retry_at = now_plus(kReopenInterval);
  }
}

bool line_open_tcp(const LineSpec& spec) {
  line.fd = tcp_connect("quodle86", line.name, spec.host, spec.port);
  return line.fd >= 0;
}

// Runs `file` with `argv` on a pty of its own, in a session of its own.
bool open_command(const char* file, char* const argv[], winsize size) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return line_fail("openpty");
  // Raw before the command runs: what the program sends before the command
  // has set up its terminal must not come back as echo or be translated.
  termios t;
  if (tcgetattr(slave, &t) != 0) {
    line_fail("tcgetattr");
    close(master);
    close(slave);
    return false;
  }
  cfmakeraw(&t);
  t.c_iflag &= ~(IXOFF | IXANY);
  if (tcsetattr(slave, TCSANOW, &t) != 0) {
    line_fail("tcsetattr");
    close(master);
    close(slave);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    line_fail("fork");
    close(master);
    close(slave);
    return false;
  }
  if (pid == 0) {
    close(master);
    if (login_tty(slave) != 0) _exit(127);  // a session of its own, the pty on 0, 1 and 2
    signal(SIGPIPE, SIG_DFL);  // ignored by the program, not by its command
    sigset_t none;  // the program's blocked SIGWINCH is not the command's
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(file, argv);
    fprintf(stderr, "quodle86: %s: execv: %s\r\n", file, strerror(errno));
    _exit(127);
  }
  if (ttyname_r(slave, line.pty_name, sizeof line.pty_name) != 0) line.pty_name[0] = '\0';
  close(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  set_nonblocking(master);
  line.fd = master;
  line.child = pid;
  return true;
}

bool open_exec(const LineSpec& spec, winsize size) {
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(spec.command), nullptr};
  return open_command("/bin/sh", argv, size);
}

// The bundled host, run directly: its directory needs no quoting.
bool open_bundled(const LineSpec& spec, winsize size) {
  char name[] = "quodle-host", dir_opt[] = "--dir";
  char* argv[] = {name, dir_opt, const_cast<char*>(spec.serve_dir), nullptr};
  return open_command(spec.command, argv, size);
}

// Reaps the command within `steps` pauses of 10 ms; true when it ended.
bool reaped_within(int steps) {
  for (int step = 0; step < steps; ++step) {
    if (waitpid(line.child, nullptr, WNOHANG) != 0) {
      line.child = 0;
      return true;
    }
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Ends a spawned command, whose session the close of the pty's master has
// hung up: SIGTERM for one still there after half its grace time, then
// SIGKILL. No hang-up of our own on top of the kernel's: a second end
// signal ends a host at once, before it has given up the file it was
// receiving.
void end_command() {
  if (line.child <= 0) return;
  if (reaped_within(kReapSteps / 2)) return;
  kill(-line.child, SIGTERM);
  if (reaped_within(kReapSteps / 2)) return;
  kill(-line.child, SIGKILL);
  waitpid(line.child, nullptr, 0);
  line.child = 0;
}

bool is_device() { return line.kind == LineKind::kDevice && line.fd >= 0; }

// Reads what the line has into the input buffer, without waiting.
void line_fill_input(bool hung_up) {
  if (line.fd < 0 || line.in_pos < line.in_len) return;
  line.in_pos = line.in_len = 0;
  line.sent = false;
  ssize_t n = read(line.fd, line.in, sizeof line.in);
  if (n > 0) {
    line.in_len = static_cast<size_t>(n);
    pace_read(&line.pace, line.in_len);
  } else if (n == 0 || hung_up || (errno != EAGAIN && errno != EINTR)) {
    line_closed();  // EOF, a pty whose command ended (EIO), a reset
  }
}

}  // namespace

bool line_open(const LineSpec& spec, const winsize* size) {
  line_release();
  const winsize window = size ? *size : kDefaultWindow;
  line.kind = spec.kind;
  line.pty_name[0] = '\0';
  line.lost = false;
  line.pace.bps = 0;
  line.name = spec.kind == LineKind::kDevice ? spec.device : "line";
  memset(line.config, 0, sizeof line.config);
  line.config[kAuxBaudByte] = kBaudCodeDefault;
  static char spec_name[kHostMax + kPortMax + kAddressTextExtra];
  switch (spec.kind) {
    case LineKind::kNone:
      return true;
    case LineKind::kDevice:
      return line_open_device(spec.speed);
    case LineKind::kTcp:
      tcp_address_text("tcp:", spec.host, spec.port, spec_name, sizeof spec_name);
      line.name = spec_name;
      return line_open_tcp(spec);
    case LineKind::kExec:
      line.name = "exec";
      return open_exec(spec, window);
    case LineKind::kBundled:
      line.name = spec.command;
      return open_bundled(spec, window);
  }
  return false;
}

void line_release() {
  line_closed();
  end_command();
  line.kind = LineKind::kNone;
  line.lost = false;
  line.device_saved = false;
  line.in_pos = line.in_len = 0;
  line.pace.bps = 0;
  line.pace.due = 0;
  pace_unknown(&line.pace);
}

LineWrite line_write() {
  if (line.out_len == 0 || line.fd < 0) {
    line.out_len = 0;
    return LineWrite::kDone;
  }
  const ssize_t n = write(line.fd, line.out, line.out_len);
  if (n > 0) {
    line.sent = true;
    line.out_len -= static_cast<size_t>(n);
    memmove(line.out, line.out + n, line.out_len);
    return line.out_len ? LineWrite::kWrote : LineWrite::kDone;
  }
  if (n < 0 && errno == EINTR) return LineWrite::kWrote;
  if (n < 0 && errno == EAGAIN) return LineWrite::kBlocked;
  line_closed();  // EPIPE, EIO, a reset: the bytes are dropped
  return LineWrite::kDone;
}

void line_drop_output() { line.out_len = 0; }

bool line_input_taken() { return line.in_pos >= line.in_len; }

void line_fill() { line_fill_input(false); }

void line_close() { line_closed(); }

bool line_sent() { return line.sent; }

bool line_output_full() { return line.out_len == sizeof line.out; }

size_t line_put(const uint8_t* bytes, size_t n) {
  if (line.fd < 0) return n;  // a closed line: dropped
  const size_t room = sizeof line.out - line.out_len;
  const size_t part = n < room ? n : room;
  memcpy(line.out + line.out_len, bytes, part);
  line.out_len += part;
  return part;
}

bool line_is_open() { return line.fd >= 0; }

uint8_t line_take_byte() {
  pace_took_byte(&line.pace);
  return line.in[line.in_pos++];
}

uint16_t line_peek(const uint8_t** bytes) {
  *bytes = line.in + line.in_pos;
  return static_cast<uint16_t>(line.in_len - line.in_pos);
}

int line_command_pty() {
  if (line.child <= 0 || line.fd < 0 || line.pty_name[0] == '\0') return -1;
  return open(line.pty_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

bool line_command_ended() {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(line.child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

namespace {

// True when the process `pid` of the command's session is running, or in a
// write to its disk. /proc/PID/stat reads "PID (NAME) STATE PPID PGRP
// SESSION ...", the name holding any bytes, parentheses among them.
bool session_member_busy(const char* pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = 0;
  const char* close_paren = strrchr(stat, ')');
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (!close_paren || sscanf(close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return false;
  return session == static_cast<int>(line.child) && (state == 'R' || state == 'D');
}

}  // namespace

// The command leads a session of its own (login_tty): every process in it
// counts, since a shell that runs "host 2>>log" waits for the host it forked.
bool line_command_busy() {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool busy = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (session_member_busy(e->d_name)) {
      busy = true;
      break;
    }
  }
  closedir(proc);
  return busy;
}

bool line_drop_read() {
  uint8_t scratch[512];
  const ssize_t n = read(line.fd, scratch, sizeof scratch);
  return !(n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR));
}

bool line_bytes_waiting() { return line.in_pos < line.in_len; }

int line_poll_fd() { return line.fd; }

int line_retry_timeout() {
  if (!line.lost) return -1;
  if (ms_until(line.retry_at) == 0) try_reopen();
  return line.lost ? ms_until(line.retry_at) : 0;
}

bool bios_aux_lost() { return line.lost; }

// kNone never had a line to close; a lost device is looked for again.
bool bios_aux_closed() {
  return line.kind != LineKind::kNone && line.fd < 0 && !line.lost && !line_bytes_waiting();
}

int line_hangup_fd() { return reopenable() ? line.fd : -1; }

void line_hung_up() {
  line.in_pos = line.in_len = 0;  // a device gone: what it left is no reply
  line_closed();
}

void line_read(short revents) { line_fill_input((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0); }

void line_follow_window(const winsize& size) {
  if (line.child <= 0 || line.fd < 0) return;
  winsize now = {};
  if (ioctl(line.fd, TIOCGWINSZ, &now) == 0 && now.ws_row == size.ws_row && now.ws_col == size.ws_col) return;
  ioctl(line.fd, TIOCSWINSZ, &size);
}

void line_hangup_now() {
  if (line.child > 0) kill(-line.child, SIGHUP);
}

// The rest of a packet is waited for by its time on the line only where
// bytes come a few at a time and have been seen to come no faster than the
// stated speed (pace.h): a pty says any speed, and is found out.

int64_t line_due_ns() {
  if (line.fd < 0) return 0;
  return pace_sleep_ns(&line.pace, clock_now_ns());
}

void line_read_after_sleep() {
  line_fill_input(false);
  pace_after_sleep(&line.pace, clock_now_ns(), line.in_len - line.in_pos);
}

void platform_expect_line_bytes(uint16_t count) { line.pace.due = count; }

void bios_aux_discard() {
  line.in_pos = line.in_len = 0;
  if (line.fd < 0) return;
  // Only what the OS holds now: a host that keeps talking cannot hold the
  // program here.
  int pending = 0;
  if (ioctl(line.fd, FIONREAD, &pending) != 0) return;
  while (pending > 0 && line.fd >= 0) {
    line_fill_input(false);
    if (line.in_len == 0) break;
    pending -= static_cast<int>(line.in_len);
    line.in_pos = line.in_len = 0;
  }
}

void bios_aux_read_config(uint8_t* block) {
  uint32_t bps;
  if (is_device() && tty_get_speed(line.fd, &bps)) {
    aux_config_set_speed(line.config, bps);
    line.pace.bps = bps;
  }
  memcpy(block, line.config, sizeof line.config);
}

bool line_config_sets_device(const uint8_t* block) {
  memcpy(line.config, block, sizeof line.config);
  return is_device();  // TCP, a command, no line: the speed is only kept
}

void line_set_speed(const uint8_t* block) {
  if (tty_set_speed(line.fd, aux_config_speed(block))) line.pace.bps = aux_config_speed(block);
  pace_unknown(&line.pace);
}

bool line_is_device() { return is_device(); }

void line_send_break() {
  tcdrain(line.fd);
  tcsendbreak(line.fd, 0);
}

void bios_aux_consume(uint16_t n) {
  line.in_pos += n;
  pace_took_bytes(&line.pace, n);
}
