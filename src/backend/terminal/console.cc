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
#include "backend/terminal/z100.h"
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

// The parser's place in a sequence: in Z-100 mode the host's bytes and the
// program's go through the one screen model, each with a place of its own
// (the host's is the model's, the program's kept here).
struct Z100Parse {
  uint8_t state;
  uint8_t param;
};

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
  bool finishing;   // console_finish runs: a failed write no longer ends the program
  bool raw;         // the terminal is in raw mode and `saved` restores it
  termios saved;
  termios raw_mode;
  int64_t keys_looked;  // when the keyboard was last asked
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

// One byte through the Z-100 screen model.
void put_z100(uint8_t c) {
  char rendered[kZ100RenderMax];
  const size_t n = z100_feed(&console.z100, c, rendered);
  if (n) put_bytes(rendered, n);
}

// One byte of the program's through the model, at the program's own place.
void put_z100_own(Z100Parse* parse, uint8_t c) {
  const Z100Parse other = {console.z100.state, console.z100.param};
  console.z100.state = parse->state;
  console.z100.param = parse->param;
  put_z100(c);
  *parse = {console.z100.state, console.z100.param};
  console.z100.state = other.state;
  console.z100.param = other.param;
}

// Async-signal-safe.
void write_now(const char* text, size_t n) {
  while (n > 0) {
    const ssize_t done = write(STDOUT_FILENO, text, n);
    if (done <= 0 && errno != EINTR) return;
    if (done > 0) text += done, n -= static_cast<size_t>(done);
  }
}

void put_translated(uint8_t c) {
  if (z100_connected()) {  // drawn by the model, which must see the cursor move
    put_z100_own(&console.own, c);
    return;
  }
  char rendered[kRenderMax];
  size_t n = translate_byte(&console.translator, c, rendered);
  if (n) put_bytes(rendered, n);
}

uint8_t take_key() {
  const uint8_t key = console.keys[console.key_pos++];
  console.line_open = key != '\r' && key != '\n';
  return key;
}

// The prompt needs a key and the script has none left: a last line without
// its line end is run as a shell runs it (a CR is typed for it), and after
// that the program ends as EXIT would.
void end_of_script() {
  if (!console.line_open) tty_exit_at_end_of_input();
  console.keys[0] = '\r';
  console.key_pos = 0;
  console.key_len = 1;
}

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
  if (!console.ended && now - console.keys_looked >= (frames.on ? kFrameIntervalNs : kKeyLookNs)) {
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

void console_finish() {
  // The program is already on its way out: a terminal gone meanwhile must
  // not end it here, before the line is finished and its lock removed.
  console.finishing = true;
  if (frames.on && frames.held) frames.write_held();
  frames.on = false;
  console_connect_end();  // the program ended in CONNECT
  // The next program's output starts on a line of its own.
  console_flush();
  if (console.wrote && console.last != '\n') {
    put_bytes("\r\n", 2);
    console_flush();
  }
  console_restore_now();
  console.raw = false;
  console.finishing = false;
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
      if (!console.finishing) tty_exit(1);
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
  const bool mapped = z100_connected();
  ssize_t n = read(STDIN_FILENO, mapped ? console.key_read : console.keys, sizeof console.keys);
  if (n > 0) {
    // No Z-100 key is longer than the key it stands for: all of it fits.
    console.key_len = mapped ? z100_map_keys(console.key_read, static_cast<size_t>(n), console.keys,
                                             sizeof console.keys)
                             : static_cast<size_t>(n);
    console.keys_at = tty_now_ns();
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // A script's end is the prompt's to act on (CONNECT goes on showing the
    // host); a terminal's end, or its hang-up, ends the program.
    if (!console.scripted) tty_exit_at_end_of_input();
    console.ended = true;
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
  while (!console_keys_waiting()) {
    if (console.ended)
      end_of_script();
    else
      wait_for_keys_at_prompt();
  }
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
void console_set_z100(bool on) { z100_mode = on; }

void console_window_size(winsize* size) {
  *size = kZ100Window;
  winsize now = {};
  if (z100_mode || ioctl(STDOUT_FILENO, TIOCGWINSZ, &now) != 0 || now.ws_row == 0 || now.ws_col == 0) return;
  *size = now;
}

void console_connect_start() {
  if (console.connected) return;
  if (z100_mode) {
    char setup[kZ100RenderMax];
    const size_t n = z100_enter(&console.z100, setup);
    put_bytes(setup, n);
    Z100Console fresh;
    z100_reset(&fresh);
    console.own = {fresh.state, fresh.param};
  }
  console.connected = true;
}

void console_connect_end() {
  if (!console.connected) return;
  if (z100_mode) {
    char restore[kZ100RenderMax];
    put_bytes(restore, z100_leave(&console.z100, restore));
  }
  console.connected = false;
}

void dos_display_host_char(uint8_t c) {
  if (z100_connected()) {
    put_z100(c);
    return;
  }
  const char b = static_cast<char>(c);
  put_bytes(&b, 1);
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
