// The console: keys from stdin, the screen on stdout, rendered for an ANSI
// terminal. Escape sequences this file sends to the terminal, besides the
// bytes the program and a host pass through unchanged:
//   CSI row ; col H   cursor to a position, 1-based      (from ESC Y r c)
//   CSI H             cursor home                        (from ESC H)
//   CSI K             erase to the end of the line       (from ESC K)
//   CSI J             erase to the end of the screen     (from ESC J)
// and, at the end, CR LF when the cursor is not at the start of a line.
// In CONNECT the host's bytes pass unchanged (or, in Z-100 mode, are drawn
// by the Z-100 console's interpreter), apart from the program's own.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/posix/posix.h"
#include "backend/quodle86/console.h"
#include "backend/quodle86/translate.h"
#include "backend/quodle86/z100.h"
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
// A host's pty when the terminal's size is unknown, and always in Z-100 mode.
constexpr winsize kZ100Window = {24, 80, 0, 0};
constexpr uint8_t kDel = 0x7F;
// What a signal that ends or stops the program in Z-100 mode writes, where
// nothing else may run: the terminal's modes back, the cursor kept; and
// what puts them back as CONNECT wants them when it goes on.
constexpr char kZ100LeaveNow[] = "\x1b" "7\x1b[r\x1b" "8\x1b[0m\x1b(B\x1b[4l\x1b[?25h\x1b[?7h";
constexpr char kZ100AgainNow[] = "\x1b" "7\x1b[1;24r\x1b" "8\x1b[?7l";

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
  bool scripted;    // stdin is not a terminal: keys come from a file or a pipe
  bool ended;       // scripted: the end of the keys has been read
  bool line_open;   // the last key taken was no CR or LF: a line is unfinished
  char warning[kWarningSize];  // "" when the terminal suits the screens
  uint8_t erase;    // the terminal's erase character: its backarrow key
  bool utf8;        // the user's locale names UTF-8
  bool told_eight_bit;  // console_tell_eight_bit said true once
  bool connected;   // between console_connect_start and _end
  Z100Console z100;  // Z-100 mode: the host's screen as the terminal shows it
  Z100Parse own;     // the program's place in its own sequences meanwhile
  uint8_t key_read[kKeyBufferSize];  // Z-100 mode: keys as read, before mapping
};

Console console;
bool eight_bit;  // --8bit
bool z100_mode;  // --z100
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

// The caller has made room (console_has_room).
void put_bytes(const char* bytes, size_t n) {
  if (console.out_len == 0) console.out_since = clock_now_ns();
  memcpy(console.out + console.out_len, bytes, n);
  console.out_len += n;
}

// LC_ALL, else LC_CTYPE, else LANG (the first set and not empty) names UTF-8.
bool locale_is_utf8() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : names) {
    const char* value = getenv(name);
    if (!value || !*value) continue;
    return strcasestr(value, "UTF-8") || strcasestr(value, "utf8");
  }
  return false;
}

bool z100_connected() { return z100_mode && console.connected; }

// Async-signal-safe.
void write_now(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t done = write(STDOUT_FILENO, text, n);
    if (done <= 0 && errno != EINTR) return;
    if (done > 0) text += done, n -= static_cast<size_t>(done);
  }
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

}  // namespace

bool console_start() {
  memset(&console, 0, sizeof console);
  translator_reset(&console.translator);
  note_small_terminal();
  console.erase = kDel;
  console.utf8 = locale_is_utf8();
  if (own_out < 0) own_out = open_own_out();
  console.scripted = !isatty(STDIN_FILENO);
  if (console.scripted) return true;  // keys from a file or a pipe
  if (tcgetattr(STDIN_FILENO, &console.saved) != 0) {
    fprintf(stderr, "quodle86: standard input: tcgetattr: %s\n", strerror(errno));
    return false;
  }
  const cc_t erase = console.saved.c_cc[VERASE];
  if (erase != _POSIX_VDISABLE) console.erase = erase;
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

bool console_end_needs_line_end() { return console.wrote && console.last != '\n'; }

void console_leave() {
  console_restore_now();
  console.raw = false;
  if (own_out >= 0) close(own_out);
  own_out = -1;
}

void console_restore_now() {
  if (z100_connected()) write_now(kZ100LeaveNow, sizeof kZ100LeaveNow - 1);
  if (console.raw) tcsetattr(STDIN_FILENO, TCSANOW, &console.saved);
}

void console_raw_again() {
  if (console.raw) tcsetattr(STDIN_FILENO, TCSANOW, &console.raw_mode);
  if (z100_connected()) write_now(kZ100AgainNow, sizeof kZ100AgainNow - 1);
}

// ---- the screen's output buffer ----

bool console_has_room(size_t n) { return console.out_len + n <= sizeof console.out; }

void console_put(const char* bytes, size_t n) { put_bytes(bytes, n); }

bool console_output_waiting() { return console.out_len > 0 && !console.gone; }

int console_out_fd() { return out_fd(); }

bool console_out_nonblocking() { return own_out >= 0; }

ConsoleWrite console_write() {
  if (console.out_len == 0 || console.gone) return ConsoleWrite::kWrote;
  const ssize_t n = write(out_fd(), console.out, console.out_len);
  if (n < 0 && errno == EAGAIN) return ConsoleWrite::kBlocked;
  if (n < 0 && errno == EINTR) return ConsoleWrite::kInterrupted;
  if (n < 0) {
    console.gone = true;  // the terminal went away: nothing more is written
    console.out_len = 0;
    return ConsoleWrite::kGone;
  }
  note_written(static_cast<size_t>(n));
  console.out_len -= static_cast<size_t>(n);
  memmove(console.out, console.out + n, console.out_len);
  return ConsoleWrite::kWrote;
}

int console_show_wait_ms() {
  if (!console.out_len) return -1;
  const int64_t now = clock_now_ns();
  if (now - console.keys_at < kScreenLatencyNs) return 0;
  int64_t left = console.out_since + kScreenLatencyNs - now;
  if (left <= 0) return 0;
  return static_cast<int>((left + 999999) / 1000000);
}

size_t console_render(uint8_t c, char* out) {
  if (z100_connected()) return z100_feed_as(&console.z100, &console.own, c, out);  // the model must see the cursor move
  return translate_byte(&console.translator, c, out);
}

size_t console_render_host(uint8_t c, char* out) {
  if (z100_connected()) return z100_feed(&console.z100, c, out);
  out[0] = static_cast<char>(c);
  return 1;
}

size_t console_connect_begin(char* out) {
  if (console.connected) return 0;
  console.connected = true;
  if (!z100_mode) return 0;
  const size_t n = z100_enter(&console.z100, out);
  console.own = kZ100ParseStart;
  return n;
}

size_t console_connect_leave(char* out) {
  if (!console.connected) return 0;
  console.connected = false;
  return z100_mode ? z100_leave(&console.z100, out) : 0;
}

// ---- keys ----

bool console_keys_waiting() { return console.key_pos < console.key_len; }

uint8_t console_take_key() {
  const uint8_t key = console.keys[console.key_pos++];
  console.line_open = key != '\r' && key != '\n';
  return key;
}

bool console_script_line_open() { return console.line_open; }

void console_type_line_end() {
  console.keys[0] = '\r';
  console.key_pos = 0;
  console.key_len = 1;
}

KeysRead console_read_keys() {
  if (console_keys_waiting()) return KeysRead::kKeys;
  console.key_pos = console.key_len = 0;
  const bool mapped = z100_connected();
  ssize_t n = read(STDIN_FILENO, mapped ? console.key_read : console.keys, sizeof console.keys);
  if (n > 0) {
    // No Z-100 key is longer than the key it stands for: all of it fits.
    console.key_len = mapped ? z100_map_keys(console.key_read, static_cast<size_t>(n), console.keys,
                                             sizeof console.keys)
                             : static_cast<size_t>(n);
    console.keys_at = clock_now_ns();
    return KeysRead::kKeys;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return KeysRead::kNone;
  // A script's end is the prompt's to act on (CONNECT goes on showing the
  // host); a terminal's end, or its hang-up, is the end of the program's.
  if (console.scripted) {
    console.ended = true;
    return KeysRead::kNone;
  }
  return KeysRead::kGone;
}

bool console_keys_ended() { return console.ended; }

void console_set_eight_bit(bool on) { eight_bit = on; }
bool console_eight_bit() { return eight_bit; }
void console_set_z100(bool on) { z100_mode = on; }

void console_window_size(winsize* size) {
  *size = kZ100Window;
  winsize now = {};
  if (z100_mode || ioctl(STDOUT_FILENO, TIOCGWINSZ, &now) != 0 || now.ws_row == 0 || now.ws_col == 0) return;
  *size = now;
}

size_t console_host_reply(uint8_t* out, size_t size) {
  return z100_connected() ? z100_take_reply(&console.z100, out, size) : 0;
}

uint8_t console_erase_key() { return console.erase; }

bool console_tell_eight_bit() {
  if (!console.utf8 || eight_bit || console.told_eight_bit) return false;
  console.told_eight_bit = true;
  return true;
}
bool dos_keys_scripted() { return console.scripted; }
bool dos_keys_ended() { return console.ended && !console_keys_waiting(); }

const char* console_warning() { return console.warning; }
