// The host's real backend: the line on stdin/stdout, a device or one TCP
// connection, read in blocks and written in one write per flush; the timer
// as a poll() deadline; no keyboard and no screen. An end signal is acted
// on outside its handler (backend/posix/end.cc): it ends the wait of end_poll.
// On a terminal line of known speed the rest of a packet trickling in is
// slept for by its time on the line (pace.h), not woken for byte by byte.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/posix/pace.h"
#include "backend/posix/posix.h"
#include "backend/quodle-host/line.h"
#include "platform/platform.h"
#include "platform/server_line.h"

namespace {

constexpr char kWho[] = "quodle-host";
// Several packets, or a line typed at the prompt, per read.
constexpr size_t kInSize = 4096;
// A directory listing goes out in a few writes.
constexpr size_t kOutSize = 1024;
constexpr uint8_t kReturn = 0x0D;

struct ServerLine {
  int in_fd;            // -1 when closed
  int out_fd;
  bool own_fds;         // device or socket: closed at the end
  bool gone;
  bool tty_saved;       // `saved` restores `tty_fd` at the end
  int tty_fd;
  bool is_device;
  termios saved;
  uint8_t in[kInSize];
  size_t in_pos, in_len;
  uint8_t out[kOutSize];
  size_t out_len;
  bool sent;  // output went out since the last read
  bool timer_armed;
  timespec deadline;
  LinePace pace;  // a terminal line: its stated speed (0 unknown), bytes due
  uint32_t idle_limit;  // seconds with nothing read before the line is given up; 0: never
  timespec last_read;   // when the line was opened or last gave bytes
  bool went_idle;       // the idle limit closed the line
  // Standard output is a socket (a service's connection): written without
  // blocking, so that a peer that takes nothing meets the idle limit too.
  bool out_socket;
};

ServerLine hl = {-1, -1, false, false, false, -1, false, {}, {}, 0, 0, {}, 0, false, false, {}, {}, 0, {}, false, false};

// The log on stderr: on once started, unless quiet or stderr is the line.
bool log_on;
// A log line: the time, the text and the newline; below PIPE_BUF, so that a
// pipe poll calls writable takes it whole.
constexpr size_t kLogLineSize = 3000;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe: the terminal on stdin, or the device, as it was.
void restore_now() {
  if (hl.tty_saved) tcsetattr(hl.tty_fd, TCSANOW, &hl.saved);
  if (hl.is_device) tcsetattr(hl.in_fd, TCSANOW, &hl.saved);
  tty_remove_lock();
}

// After an end signal, outside its handler: the incoming file is given up
// (platform_on_end), the terminal restored, and the host ended by the signal.
void check_end() {
  const int sig = end_signal_caught();
  if (sig == 0) return;
  end_run_routine();
  restore_now();
  end_die_of(sig);
}

// Waits in poll() up to `timeout` ms (-1: no limit) for `events` on `fd`,
// or for an end signal, which ends the host here. True when `fd` is ready.
bool wait_for(int fd, short events, int timeout) {
  pollfd p = {fd, events, 0};
  const int ready = end_poll(&p, 1, timeout);
  check_end();
  return ready > 0 && p.revents != 0;
}

void server_on_fault(int sig) {
  restore_now();
  signal(sig, SIG_DFL);
}

void server_install_handlers() {
  end_catch_signals(restore_now);
  for (int sig : kFaultSignals) signal(sig, server_on_fault);
  signal(SIGPIPE, SIG_IGN);  // a peer that left: write reports EPIPE
  signal(SIGXFSZ, SIG_IGN);  // a file size limit: write reports EFBIG
}

bool server_fail(const char* what, const char* call) {
  fprintf(stderr, "%s: %s: %s: %s\n", kWho, what, call, strerror(errno));
  return false;
}

void mark_gone() {
  hl.gone = true;
  hl.out_len = 0;
}

bool open_stdio() {
  hl.in_fd = STDIN_FILENO;
  hl.out_fd = STDOUT_FILENO;
  struct stat st;
  hl.out_socket = fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
  if (!isatty(STDIN_FILENO)) return true;  // a pipe or a socket from ssh
  if (tcgetattr(STDIN_FILENO, &hl.saved) != 0) return server_fail("standard input", "tcgetattr");
  termios t = hl.saved;
  // 8-bit clean, no echo, no translation, no signals from keys.
  tty_raw_mode(&t);
  hl.tty_fd = STDIN_FILENO;
  hl.tty_saved = true;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
    hl.tty_saved = false;
    return server_fail("standard input", "tcsetattr");
  }
  if (!tty_get_speed(STDIN_FILENO, &hl.pace.bps)) hl.pace.bps = 0;
  return true;
}

bool server_open_device(const char* path, uint32_t speed) {
  int fd = tty_open_device(kWho, path, &hl.saved);
  if (fd < 0) return false;
  if (speed != 0 && !tty_set_start_speed(kWho, path, fd, speed)) {
    tty_close_device(fd, &hl.saved);
    return false;
  }
  // Reads follow poll(); the device stays non-blocking for writes to wait in poll too.
  hl.in_fd = hl.out_fd = fd;
  hl.own_fds = true;
  hl.is_device = true;
  if (!tty_get_speed(fd, &hl.pace.bps)) hl.pace.bps = 0;
  return true;
}

bool server_open_tcp(const ServerLineSpec& spec) {
  char name[kHostMax + kPortMax + kAddressTextExtra];
  tcp_address_text("tcp:", spec.host, spec.port, name, sizeof name);
  int fd = tcp_connect(kWho, name, spec.host, spec.port);
  if (fd < 0) return false;
  hl.in_fd = hl.out_fd = fd;
  hl.own_fds = true;
  return true;
}

bool open_listen(const ServerLineSpec& spec) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  char what[kHostMax + kPortMax + kAddressTextExtra];
  tcp_address_text("", spec.host, spec.port, what, sizeof what);
  int rc = getaddrinfo(spec.host, spec.port, &hints, &found);
  if (rc != 0) {
    fprintf(stderr, "%s: %s: getaddrinfo: %s\n", kWho, what, gai_strerror(rc));
    return false;
  }
  int listener = -1;
  const char* call = "socket";
  for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0) {
      call = "bind";
      int err = errno;
      close(fd);
      errno = err;
      continue;
    }
    listener = fd;
  }
  freeaddrinfo(found);
  if (listener < 0) return server_fail(what, call);
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  char shown_host[NI_MAXHOST], shown_port[NI_MAXSERV];
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, shown_host, sizeof shown_host, shown_port,
                  sizeof shown_port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    fprintf(stderr, "%s: listening on %s port %s\n", kWho, shown_host, shown_port);
  }
  // The listener and the connection are non-blocking: every wait is a
  // poll, which an end signal ends.
  int fd;
  do {
    wait_for(listener, POLLIN, -1);
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED));
  int err = errno;
  close(listener);  // one connection only
  if (fd < 0) {
    errno = err;
    return server_fail(what, "accept");
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  hl.in_fd = hl.out_fd = fd;
  hl.own_fds = true;
  return true;
}

// Milliseconds from now until `t` (0 when it has passed), at most 1000 s.
int ms_until(const timespec& t) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (t.tv_sec - now.tv_sec) * 1000LL + (t.tv_nsec - now.tv_nsec) / 1000000;
  if (ms <= 0) return 0;
  return ms > 1000000 ? 1000000 : static_cast<int>(ms + 1);
}

// Milliseconds left of the idle limit, or -1 when there is none.
int idle_left_ms() {
  if (hl.idle_limit == 0) return -1;
  timespec end = hl.last_read;
  end.tv_sec += static_cast<time_t>(hl.idle_limit);
  return ms_until(end);
}

// A wait of `ms` (-1: no limit) cut to what is left of the idle limit.
int within_idle(int ms) {
  const int idle = idle_left_ms();
  return idle >= 0 && (ms < 0 || idle < ms) ? idle : ms;
}

// Gives the line up once nothing was read for the idle limit; true then.
bool check_idle() {
  if (hl.gone || idle_left_ms() != 0) return hl.went_idle;
  hl.went_idle = true;
  mark_gone();
  return true;
}

// Reads what the line has, after poll reported it readable.
void server_fill_input() {
  if (hl.gone || hl.in_pos < hl.in_len) return;
  hl.in_pos = hl.in_len = 0;
  hl.sent = false;
  ssize_t n = read(hl.in_fd, hl.in, sizeof hl.in);
  if (n > 0) {
    hl.in_len = static_cast<size_t>(n);
    pace_read(&hl.pace, hl.in_len);
    if (hl.idle_limit) clock_gettime(CLOCK_MONOTONIC, &hl.last_read);
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR))
    mark_gone();  // end of input, a hang-up (EIO), a reset
}

// A blocking stdout (a pipe, a terminal) that never takes the bytes: the end
// signal interrupts the write (EINTR) and ends the host here; a second one
// ends it in any case. A socket, and a device, wait in poll instead.
void flush_output() {
  size_t done = 0;
  while (done < hl.out_len && !hl.gone) {
    check_end();
    const size_t left = hl.out_len - done;
    ssize_t n = hl.out_socket ? send(hl.out_fd, hl.out + done, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(hl.out_fd, hl.out + done, left);
    if (n > 0) {
      done += static_cast<size_t>(n);
      hl.sent = true;
    } else if (n < 0 && errno == EAGAIN) {
      // A peer that takes nothing for the idle limit is given up as well.
      if (!wait_for(hl.out_fd, POLLOUT, within_idle(-1))) check_idle();
    } else if (n < 0 && errno != EINTR) {
      mark_gone();  // EPIPE, EIO: the peer left
    }
  }
  hl.out_len = 0;
}

// Milliseconds left on the timer (0 when it has run out), or -1 when disarmed.
int timer_left_ms() { return hl.timer_armed ? ms_until(hl.deadline) : -1; }

bool bytes_waiting() { return hl.in_pos < hl.in_len; }

bool timer_expired() { return timer_left_ms() == 0; }

// Sleeps for the bytes of a packet still due, watching only for an end
// signal, and no longer than the timer has left. True when bytes came.
bool server_sleep_for_due_bytes(int timer_ms) {
  int64_t due_ns = pace_sleep_ns(&hl.pace, clock_now_ns());
  if (timer_ms >= 0 && due_ns > int64_t{timer_ms} * 1000000) due_ns = int64_t{timer_ms} * 1000000;
  if (due_ns <= 0) return false;
  end_poll_ns(nullptr, 0, due_ns);
  check_end();
  server_fill_input();
  pace_after_sleep(&hl.pace, clock_now_ns(), hl.in_len - hl.in_pos);
  return bytes_waiting();
}

}  // namespace

bool server_line_open(const ServerLineSpec& spec) {
  server_install_handlers();
  bool open = false;
  switch (spec.kind) {
    case ServerLineKind::kStdio: open = open_stdio(); break;
    case ServerLineKind::kDevice: open = server_open_device(spec.device, spec.speed); break;
    case ServerLineKind::kTcp: open = server_open_tcp(spec); break;
    case ServerLineKind::kListen: open = open_listen(spec); break;
  }
  // The idle limit counts from the line's opening (a connection accepted).
  hl.idle_limit = spec.idle;
  hl.went_idle = false;
  clock_gettime(CLOCK_MONOTONIC, &hl.last_read);
  return open;
}

void server_line_close() {
  check_end();
  flush_output();
  if (hl.is_device) {
    tty_close_device(hl.in_fd, &hl.saved);
  } else {
    restore_now();
    if (hl.own_fds && hl.in_fd >= 0) close(hl.in_fd);
  }
  hl.tty_saved = false;
  hl.is_device = false;
  hl.own_fds = false;
  hl.in_fd = hl.out_fd = -1;
  hl.gone = true;
  end_release_signals();
}

void server_timer_start(uint16_t seconds) {
  clock_gettime(CLOCK_MONOTONIC, &hl.deadline);
  hl.deadline.tv_sec += seconds;
  hl.timer_armed = true;
}

void server_timer_stop() { hl.timer_armed = false; }

bool server_line_gone() { return hl.gone && !bytes_waiting(); }

uint32_t server_line_idle() { return hl.went_idle ? hl.idle_limit : 0; }

const char* server_end_signal() {
  switch (end_signal_caught()) {
    case 0: return nullptr;
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
  }
}

namespace {

bool same_file(int a, int b) {
  struct stat sa, sb;
  return a >= 0 && b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

}  // namespace

void server_log_start(bool quiet) {
  log_on = !quiet && !same_file(STDERR_FILENO, hl.in_fd) && !same_file(STDERR_FILENO, hl.out_fd);
}

// A stderr that takes nothing (a full pipe no one reads) loses the line
// rather than stopping the host: a line this short fits once poll says so.
void server_log_write(const char* text) {
  if (!log_on) return;
  char line[kLogLineSize];
  const time_t now = time(nullptr);
  tm utc;
  size_t n = gmtime_r(&now, &utc) ? strftime(line, sizeof line, "%Y-%m-%dT%H:%M:%SZ ", &utc) : 0;
  const int m = snprintf(line + n, sizeof line - n, "quodle-host: %s\n", text);
  if (m < 0) return;
  n = n + static_cast<size_t>(m) < sizeof line ? n + static_cast<size_t>(m) : sizeof line - 1;
  line[n - 1] = '\n';
  pollfd p = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(STDERR_FILENO, line + done, n - done);
    if (w > 0)
      done += static_cast<size_t>(w);
    else if (w < 0 && errno != EINTR)
      return;
  }
}

// ---- BIOS auxiliary port: the line ----

void bios_aux_output(uint8_t b) {
  if (hl.gone) return;
  if (hl.out_len == sizeof hl.out) flush_output();
  hl.out[hl.out_len++] = b;
}

bool bios_aux_status() {
  if (bytes_waiting()) return true;
  flush_output();
  // Right after output went out its answer cannot be here yet: the wait
  // that follows a false status finds it, with no poll of its own first.
  if (hl.gone || hl.sent) return false;
  pollfd p = {hl.in_fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) server_fill_input();
  return bytes_waiting();
}

uint8_t bios_aux_input() {
  if (!bios_aux_status()) return 0;
  pace_took_byte(&hl.pace);
  return hl.in[hl.in_pos++];
}

uint16_t bios_aux_peek(const uint8_t** bytes) {
  if (!bios_aux_status()) return 0;
  *bytes = hl.in + hl.in_pos;
  return static_cast<uint16_t>(hl.in_len - hl.in_pos);
}

void bios_aux_consume(uint16_t n) {
  hl.in_pos += n;
  pace_took_bytes(&hl.pace, n);
}

void bios_aux_send(const uint8_t* bytes, uint16_t n) {
  for (uint16_t i = 0; i < n && !hl.gone; ++i) {
    if (hl.out_len == sizeof hl.out) flush_output();
    hl.out[hl.out_len++] = bytes[i];
  }
  flush_output();
}

// The host's speed is the one --speed set at its start (or the line's own):
// the block names it with kAuxBaudOther and the bits per second (0 when
// unknown), and a block written back changes nothing.
void bios_aux_read_config(uint8_t* block) {
  memset(block, 0, kAuxConfigSize);
  block[kAuxBaudByte] = kAuxBaudOther;
  for (int i = 0; i < 4; ++i) block[kAuxSpeedByte + i] = static_cast<uint8_t>(hl.pace.bps >> (8 * i));
}
void bios_aux_write_config(const uint8_t*) {}

// Drops what the line has delivered and nobody read, without waiting.
void bios_aux_discard() {
  hl.in_pos = hl.in_len = 0;
  if (!hl.gone && !tty_drop_pending(hl.in_fd)) mark_gone();
}

// A break on a device or a terminal line; a pipe or a socket carries none.
void send_break() {
  flush_output();
  if (!hl.gone && (hl.is_device || hl.tty_saved)) tcsendbreak(hl.in_fd, 0);
}

// A device that goes away ends the host's line for good: it is never lost
// and looked for again, as quodle86's is.
bool bios_aux_lost() { return false; }

// ---- Console: no keyboard and no screen ----

void dos_display_char(uint8_t) {}
void dos_display_key(uint8_t) {}
void dos_display_string(const char*) {}
// No key ever waits; a write goes nowhere.
uint8_t dos_direct_io(uint8_t) { return 0; }
bool dos_input_status() { return false; }
// Never waited for: a RETURN ends at once anything that reads keys.
uint8_t dos_key_echo() { return kReturn; }
bool console_eight_bit() { return false; }
void console_connect_start() {}
void console_connect_end() {}
void dos_display_host_char(uint8_t) {}
size_t console_host_reply(uint8_t*, size_t) { return 0; }
uint8_t console_erase_key() { return 0x7F; }
bool console_tell_eight_bit() { return false; }
void dos_show_console_warnings() {}
// No screen: every frame is due and goes nowhere.
void dos_frames_start(void (*)()) {}
void dos_frames_stop() {}
bool dos_frame_due() { return true; }
void dos_frame_written() {}
void dos_frame_held() {}

// The host's status is the one its loop returns.
void platform_set_exit_status(int) {}

void platform_expect_line_bytes(uint16_t count) { hl.pace.due = count; }

bool bios_aux_closed() { return server_line_gone(); }

bool dos_keys_scripted() { return false; }
bool dos_keys_ended() { return false; }

uint32_t platform_clock_ms() { return static_cast<uint32_t>(clock_now_ns() / 1000000); }

bool platform_timed_out() { return timer_expired(); }

bool platform_wait_line(int ms) {
  flush_output();
  if (bios_aux_status()) return true;
  if (hl.gone || check_idle()) return false;
  if (wait_for(hl.in_fd, POLLIN, within_idle(ms)))
    server_fill_input();
  else
    check_idle();
  return bytes_waiting();
}

void platform_wait(bool line, bool) {
  flush_output();
  check_end();
  if (hl.gone || (line && bytes_waiting())) return;
  // The host has no keyboard: the armed timer alone bounds the wait.
  int timeout = timer_left_ms();
  if (timeout == 0) return;
  if (line && server_sleep_for_due_bytes(timeout)) return;
  timeout = timer_left_ms();  // what the sleep left of it
  if (timeout == 0 || hl.gone || check_idle()) return;
  if (wait_for(hl.in_fd, POLLIN, within_idle(timeout)))
    server_fill_input();
  else
    check_idle();
}
