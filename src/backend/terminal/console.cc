// The console: keys from stdin, the screen on stdout, rendered for an ANSI
// terminal. Escape sequences this file sends to the terminal, besides the
// bytes the program and a host pass through unchanged:
//   CSI row ; col H   cursor to a position, 1-based      (from ESC Y r c)
//   CSI H             cursor home                        (from ESC H)
//   CSI K             erase to the end of the line       (from ESC K)
//   CSI J             erase to the end of the screen     (from ESC J)
// and, at the end, CR LF when the cursor is not at the start of a line.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/terminal/terminal.h"
#include "backend/terminal/translate.h"
#include "platform/platform.h"

namespace {

// What the program writes to the screen is gathered and shown at the latest
// this long after the first byte of it was written, so that a transfer
// screen updated on every packet costs a write every few tens of packets.
// Nothing is dropped: the terminal gets every byte, in order, only later.
// For this long after a key came, what answers it (an echo, a new screen)
// goes out at once, as the user expects.
constexpr int64_t kScreenLatencyNs = 20 * 1000 * 1000;
// Two full screens with their cursor sequences; a fast transfer (some 50
// bytes a packet) fills it in a few milliseconds and it then goes out at
// once, which still makes one write of some 160 packets' updates.
constexpr size_t kScreenBufferSize = 8192;
// A transfer screen's frames go out at most this often: a terminal that
// reads slowly gets fewer of them, each with every field that changed.
constexpr int64_t kFrameIntervalNs = 20 * 1000 * 1000;
// Keys arrive a few at a time; a pasted line is read in a few blocks.
constexpr size_t kKeyBufferSize = 256;
// A key status answers from what was read for this long after the keyboard
// was last asked (by a wait, or by the status itself): far below what a
// typist notices, and it spares a system call per packet.
constexpr int64_t kKeyLookNs = 2 * 1000 * 1000;
// What the transfer screen takes; a smaller terminal gets a warning.
constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;
// One line of warning about the terminal, shown after the banner.
constexpr size_t kWarningSize = 160;

struct Console {
  char out[kScreenBufferSize];
  size_t out_len;
  int64_t out_since;  // when out_len last became nonzero
  int64_t keys_at;    // when keys last came: what answers them is not held back
  uint8_t keys[kKeyBufferSize];
  size_t key_pos;
  size_t key_len;
  ConsoleTranslator translator;
  bool wrote;       // something reached the screen since the start
  char last;        // the last byte that did
  bool gone;        // stdout failed: nothing more is written
  bool raw;         // the terminal is in raw mode and `saved` restores it
  termios saved;
  termios raw_mode;
  int64_t keys_looked;  // when the keyboard was last asked
  bool scripted;    // stdin is not a terminal: keys come from a file or a pipe
  char warning[kWarningSize];  // "" when the terminal suits the screens
};

// The transfer screen's frames (dos_frames_start): while on, the screen
// output never waits for the terminal.
struct Frames {
  bool on;
  bool held;              // the display holds changes: `write_held` writes them
  void (*write_held)();
  int64_t at;             // the last frame, or the last write the terminal refused
};

Console console;
Frames frames;
bool eight_bit;  // --8bit
// A descriptor of its own on stdout's terminal or pipe, non-blocking, so
// that a write that would wait is seen without changing stdout's own flags
// (shared with the shell); -1 for stdout itself.
int own_out = -1;

int out_fd() { return own_out >= 0 ? own_out : STDOUT_FILENO; }

void note_written(size_t n) {
  if (n == 0) return;
  console.wrote = true;
  console.last = console.out[n - 1];
}

// Writes what the terminal takes now and keeps the rest for the next frame;
// true when nothing is left.
bool flush_without_waiting() {
  if (console.out_len == 0 || console.gone) return true;
  if (own_out < 0) {
    pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return false;
  }
  ssize_t n = write(out_fd(), console.out, console.out_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) console_flush();  // gone: ends as a blocking flush ends
    return console.out_len == 0;
  }
  note_written(static_cast<size_t>(n));
  console.out_len -= static_cast<size_t>(n);
  memmove(console.out, console.out + n, console.out_len);
  return console.out_len == 0;
}

// While the frames are on: what the terminal refused goes again once a frame
// interval has passed, and a held frame is written once one is due.
void frame_tick() {
  const int64_t now = tty_now_ns();
  if (console.out_len && now - frames.at >= kFrameIntervalNs && !flush_without_waiting()) frames.at = now;
  if (frames.held && dos_frame_due()) frames.write_held();
}

void put_bytes(const char* bytes, size_t n) {
  if (console.out_len + n > sizeof console.out) console_flush();
  if (console.out_len == 0) console.out_since = tty_now_ns();
  memcpy(console.out + console.out_len, bytes, n);
  console.out_len += n;
}

void put_translated(uint8_t c) {
  char rendered[kRenderMax];
  size_t n = translate_byte(&console.translator, c, rendered);
  if (n) put_bytes(rendered, n);
}

uint8_t take_key() { return console.keys[console.key_pos++]; }

// A key without waiting, or false. When there is none and the line holds
// nothing either, the program is about to wait or poll again: the line gets
// what was written to it, the screen when its time has come.
bool poll_keys() {
  tty_check_end();
  if (console_keys_waiting()) return true;
  int64_t now = tty_now_ns();
  // During a transfer the key look waits a frame interval, the screen's own
  // pace: a poll of its own every few packets costs more than a key's
  // 20 ms.
  if (now - console.keys_looked >= (frames.on ? kFrameIntervalNs : kKeyLookNs)) {
    console.keys_looked = now;
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) console_read_keys();
    if (console_keys_waiting()) return true;
  }
  if (!line_bytes_waiting()) {
    line_flush();
    console_flush_due();
  }
  return false;
}

// A terminal on stdout that cannot show the transfer screen as drawn: too
// small, or one that moves no cursor. It is drawn all the same.
void note_small_terminal() {
  if (!isatty(STDOUT_FILENO)) return;
  const char* term = getenv("TERM");
  winsize size = {};
  if (term && strcmp(term, "dumb") == 0) {
    snprintf(console.warning, sizeof console.warning,
             "Warning: TERM is dumb; the transfer screen needs cursor movement\r\n");
  } else if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0 &&
             (size.ws_col < kScreenColumns || size.ws_row < kScreenRows)) {
    snprintf(console.warning, sizeof console.warning,
             "Warning: the terminal is %ux%u; the transfer screen needs %dx%d\r\n", size.ws_col,
             size.ws_row, kScreenColumns, kScreenRows);
  }
}

// A non-blocking descriptor of stdout's terminal or pipe, opened anew so
// that stdout's own flags stay as the shell has them; -1 for anything else:
// a file, which never makes a write wait, or a pty's master side, which has
// no name of its own (its ttyname would open a new pty).
int open_own_out() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return -1;
  const char* name = nullptr;
  unsigned pty_number;
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGPTN, &pty_number) != 0)
    name = ttyname(STDOUT_FILENO);
  else if (S_ISFIFO(st.st_mode))
    name = "/proc/self/fd/1";
  if (!name) return -1;
  const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat again;
  if (fd >= 0 && (fstat(fd, &again) != 0 || again.st_rdev != st.st_rdev || again.st_ino != st.st_ino)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The prompt waits for a key: a device line that hangs up meanwhile is
// noticed, and one that went away is looked for again, without a spin.
void wait_for_keys_at_prompt() {
  const int retry = line_retry_timeout();
  const int watch = line_hangup_fd();
  pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {-1, 0, 0}};
  nfds_t count = 1;
  const nfds_t watch_at = count;
  if (watch >= 0) p[count++] = {watch, 0, 0};  // hang-ups and errors only: nothing is read
  int ready = tty_poll(p, count, retry);
  tty_check_end();
  if (ready <= 0) return;
  if (p[0].revents) console_read_keys();
  if (watch >= 0 && (p[watch_at].revents & (POLLHUP | POLLERR | POLLNVAL))) line_hung_up();
}

}  // namespace

bool console_start() {
  memset(&console, 0, sizeof console);
  translator_reset(&console.translator);
  note_small_terminal();
  if (own_out < 0) own_out = open_own_out();
  console.scripted = !isatty(STDIN_FILENO);
  if (console.scripted) return true;  // keys from a file or a pipe
  if (tcgetattr(STDIN_FILENO, &console.saved) != 0) {
    fprintf(stderr, "quodle86: standard input: tcgetattr: %s\n", strerror(errno));
    return false;
  }
  termios t = console.saved;
  // Every key reaches the program (^C, ^Z, ^S, ^Q, ^\ included), 8 bits,
  // no echo, and output bytes go out exactly as written.
  tty_raw_mode(&t);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
    fprintf(stderr, "quodle86: standard input: tcsetattr: %s\n", strerror(errno));
    return false;
  }
  console.raw_mode = t;
  console.raw = true;
  return true;
}

void console_finish() {
  if (frames.on && frames.held) frames.write_held();
  frames.on = false;
  // The next program's output starts on a line of its own.
  console_flush();
  if (console.wrote && console.last != '\n') {
    put_bytes("\r\n", 2);
    console_flush();
  }
  console_restore_now();
  console.raw = false;
  if (own_out >= 0) close(own_out);
  own_out = -1;
}

void console_restore_now() {
  if (console.raw) tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
}

void console_raw_again() {
  if (console.raw) tcsetattr(STDIN_FILENO, TCSANOW, &console.raw_mode);
}

void console_flush() {
  size_t done = 0;
  while (done < console.out_len && !console.gone) {
    ssize_t n = write(out_fd(), console.out + done, console.out_len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Only the terminal is waited for: a first end signal breaks the
      // wait and it goes on, a second ends the program.
      pollfd p = {out_fd(), POLLOUT, 0};
      poll(&p, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      console.gone = true;  // the terminal went away: end quietly
      console.out_len = 0;
      tty_exit(1);
    }
  }
  note_written(console.out_len);
  console.out_len = 0;
}

void console_flush_due() {
  if (frames.on) {
    if (console.out_len || frames.held) frame_tick();
    return;
  }
  if (!console.out_len) return;
  int64_t now = tty_now_ns();
  if (now - console.keys_at < kScreenLatencyNs || now - console.out_since >= kScreenLatencyNs) console_flush();
}

int console_flush_wait_ms() {
  if (frames.on) {
    if (!console.out_len && !frames.held) return -1;
    const int64_t left = frames.at + kFrameIntervalNs - tty_now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
  }
  if (!console.out_len) return -1;
  const int64_t now = tty_now_ns();
  if (now - console.keys_at < kScreenLatencyNs) return 0;
  int64_t left = console.out_since + kScreenLatencyNs - now;
  if (left <= 0) return 0;
  return static_cast<int>((left + 999999) / 1000000);
}

void console_keys_looked() { console.keys_looked = tty_now_ns(); }

bool console_keys_waiting() { return console.key_pos < console.key_len; }

void console_read_keys() {
  if (console_keys_waiting()) return;
  console.key_pos = console.key_len = 0;
  ssize_t n = read(STDIN_FILENO, console.keys, sizeof console.keys);
  if (n > 0) {
    console.key_len = static_cast<size_t>(n);
    console.keys_at = tty_now_ns();
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    tty_exit_at_end_of_input();  // end of input, or the terminal hung up
  }
}

// ---- DOS console functions ----

uint8_t dos_key_echo() {
  line_flush();
  // A key typed during a transfer is echoed where the screen's last change
  // left the cursor, as it was before frames held the changes.
  if (frames.on && frames.held) frames.write_held();
  if (frames.on)
    flush_without_waiting();
  else
    console_flush();
  while (!console_keys_waiting()) wait_for_keys_at_prompt();
  uint8_t key = take_key();
  dos_display_key(key);
  return key;
}

void dos_display_char(uint8_t c) { put_translated(c); }

void dos_display_key(uint8_t key) {
  char echo[kRenderMax];
  size_t n = render_key_echo(key, echo);
  for (size_t i = 0; i < n; ++i) put_translated(static_cast<uint8_t>(echo[i]));
}

uint8_t dos_direct_io(uint8_t c) {
  if (c != 0xFF) {
    put_translated(c);
    return 0;
  }
  return poll_keys() ? take_key() : 0;
}

void dos_display_string(const char* text) {
  while (*text) put_translated(static_cast<uint8_t>(*text++));
}

bool dos_input_status() { return poll_keys(); }

void console_set_eight_bit(bool on) { eight_bit = on; }
bool console_eight_bit() { return eight_bit; }
bool dos_keys_scripted() { return console.scripted; }

void dos_show_console_warnings() { dos_display_string(console.warning); }

void dos_frames_start(void (*write_held)()) { frames = {true, false, write_held, 0}; }

void dos_frames_stop() {
  frames.on = false;
  frames.held = false;
}

bool dos_frame_due() {
  return !frames.on || (console.out_len == 0 && tty_now_ns() - frames.at >= kFrameIntervalNs);
}

void dos_frame_written() {
  frames.held = false;
  frames.at = tty_now_ns();
  flush_without_waiting();
}

void dos_frame_held() { frames.held = true; }

bool console_frames_on() { return frames.on; }

void console_frame_tick() {
  if (frames.on)
    frame_tick();
  else
    console_flush();
}
