// The backend's one waiting place: every blocking poll of quodle86 is here,
// over the console's and the line's buffers (console.cc, line.cc), which
// report a write that would block, a terminal gone or a line closed, and
// here it is decided that the program ends (start.cc's program_exit).
// Blocking until the keyboard or the line has input, in poll(): the program
// never spins while it waits. What was written to the screen and not yet
// shown sets a timeout: the wait shows it when its time comes and then
// blocks without one. The rest of a packet trickling in on a line of known
// speed is slept for with only the keyboard watched. A change of the
// terminal's size (SIGWINCH, blocked elsewhere) is let in only here and
// passed on to the host's pty.
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "backend/posix/posix.h"
#include "backend/quodle86/console.h"
#include "backend/quodle86/line.h"
#include "backend/quodle86/start.h"
#include "backend/quodle86/wait.h"
#include "platform/platform.h"

namespace {

int64_t now_ms() { return clock_now_ns() / 1000000; }

volatile sig_atomic_t window_changed;
bool watching_window;
struct sigaction previous_winch;
sigset_t previous_mask;
sigset_t wait_mask;  // the mask while blocked in a wait: SIGWINCH let in

void on_window_change(int) { window_changed = 1; }

// The keys stdin has now; a terminal that ended or hung up ends the program.
void read_keys() {
  if (console_read_keys() == KeysRead::kGone) program_exit_at_end_of_input();
}

// A transfer screen's frames go out at most this often: a terminal that
// reads slowly gets fewer of them, each with every field that changed.
constexpr int64_t kFrameIntervalNs = 20 * 1000 * 1000;
// A key status answers from what was read for this long after the keyboard
// was last asked (by a wait, or by the status itself): far below what a
// typist notices, and it spares a system call per packet.
constexpr int64_t kKeyLookNs = 2 * 1000 * 1000;

// The transfer screen's frames (dos_frames_start): while on, the screen
// output never waits for the terminal.
struct Frames {
  bool on;
  bool held;              // the display holds changes: `write_held` writes them
  void (*write_held)();
  int64_t at;             // the last frame, or the last write the terminal refused
};

Frames frames;
int64_t keys_looked;  // when the keyboard was last asked
bool finishing;       // the console finishes: a terminal gone no longer ends the program

// A wait the end signal must not cut short: what the screen owes, a
// command's drain. After an end signal end_poll returns at once, so the
// wait goes on in a plain poll, which a second end signal ends.
int poll_even_ending(pollfd* fds, nfds_t count, int timeout_ms) {
  const int ready = end_poll(fds, count, timeout_ms);
  if (ready >= 0 || end_signal_caught() == 0) return ready;
  return poll(fds, count, timeout_ms);
}

// Writes what the terminal takes now and keeps the rest for the next frame;
// true when nothing is left.
bool flush_without_waiting() {
  if (!console_output_waiting()) return true;
  if (!console_out_nonblocking()) {
    pollfd p = {console_out_fd(), POLLOUT, 0};
    if (end_poll(&p, 1, 0) <= 0) return false;
  }
  const ConsoleWrite written = console_write();
  if (written == ConsoleWrite::kGone) wait_console_flush();  // ends as a blocking flush ends
  return !console_output_waiting();
}

// While the frames are on: what the terminal refused goes again once a frame
// interval has passed, and a held frame is written once one is due.
void frame_tick() {
  const int64_t now = clock_now_ns();
  if (console_output_waiting() && now - frames.at >= kFrameIntervalNs && !flush_without_waiting()) frames.at = now;
  if (frames.held && dos_frame_due()) frames.write_held();
}

int show_wait_ms() {
  if (frames.on) {
    if (!console_output_waiting() && !frames.held) return -1;
    const int64_t left = frames.at + kFrameIntervalNs - clock_now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
  }
  return console_show_wait_ms();
}

// ppoll with SIGWINCH let in, the size change passed on after it.
int wait_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  const int ready = end_poll(fds, count, timeout_ms, watching_window ? &wait_mask : nullptr);
  if (window_changed) {
    window_changed = 0;
    winsize size;
    console_window_size(&size);
    line_follow_window(size);
  }
  return ready;
}

// At the end, how long a spawned command gets to read what was written to
// it last before its hang-up, and how often that is looked at meanwhile.
constexpr int kDrainMs = 2000;
constexpr int kDrainStepMs = 10;

// The command's side of the pty holds input the command has not read. The
// poll first has the pty hand over what is still on its way to that side.
bool command_has_unread(int slave) {
  pollfd p = {slave, POLLIN, 0};
  const bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  int unread = 0;
  return readable || (ioctl(slave, FIONREAD, &unread) == 0 && unread > 0);
}

// During a transfer the answer comes within microseconds: the line alone is
// waited for this long first, and the keyboard only after it (keys typed
// meanwhile are seen by the key looks between packets), so that a packet's
// wait watches one descriptor.
constexpr int kLineFirstMs = 20;

// Sleeps for the rest of a packet, answering keys at once meanwhile, then
// takes what came. True when the wait is over (a key, or line bytes).
bool wait_sleep_for_due_bytes(bool keyboard, int64_t due_ns) {
  wait_frame_tick();  // a block of up to a packet's time: the screen first
  pollfd fds[1];
  nfds_t count = 0;
  if (keyboard) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  int ready = end_sleep_ns(fds, count, due_ns);
  program_check_end();
  if (ready > 0 && keyboard && fds[0].revents) {
    read_keys();
    keys_looked = clock_now_ns();
    return true;
  }
  line_read_after_sleep();
  return line_bytes_waiting();
}

// The smaller of two poll timeouts, -1 standing for none.
int earlier(int a, int b) { return a < 0 ? b : (b < 0 ? a : (a < b ? a : b)); }

}  // namespace

bool wait_for_input(bool line, bool keyboard, int64_t end_ms) {
  wait_line_flush();
  program_check_end();
  if (dos_keys_ended()) keyboard = false;  // a script's end stays readable: never polled
  if ((keyboard && console_keys_waiting()) || (line && line_bytes_waiting())) {
    wait_show_due();
    return true;
  }
  const int64_t due_ns = line ? line_due_ns() : 0;
  if (due_ns > 0 && wait_sleep_for_due_bytes(keyboard, due_ns)) return true;
  // A device that went away is looked for again at intervals.
  const int retry = line ? line_retry_timeout() : -1;
  const int64_t retry_end = retry >= 0 ? now_ms() + retry : -1;
  const int line_fd = line ? line_poll_fd() : -1;
  pollfd fds[2];
  nfds_t count, watched;
  int ready;
  bool line_first = keyboard && line_fd >= 0 && frames.on;
  for (;;) {
    int screen = show_wait_ms();
    if (screen == 0) {
      wait_frame_tick();
      // What a slow terminal refused goes again on the next frame.
      screen = show_wait_ms();
      if (screen == 0) screen = 1;
    }
    count = 0;
    if (keyboard && !line_first) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    if (line_fd >= 0) fds[count++] = {line_fd, POLLIN, 0};
    watched = count;
    int timeout = screen;
    if (retry_end >= 0) timeout = earlier(timeout, static_cast<int>(std::max<int64_t>(0, retry_end - now_ms())));
    if (end_ms >= 0) timeout = earlier(timeout, static_cast<int>(std::max<int64_t>(0, end_ms - now_ms())));
    if (line_first) timeout = earlier(timeout, kLineFirstMs);
    // With nothing that can ever deliver (a closed line alone) and no end
    // this sleeps until a signal ends the program.
    ready = wait_poll(fds, count, timeout);
    if (keyboard && !line_first) keys_looked = clock_now_ns();
    if (line_first && ready == 0) {
      line_first = false;
      continue;
    }
    if (ready != 0 || timeout < 0) break;
    if (retry_end >= 0 && now_ms() >= retry_end) break;  // time to look for the device
    if (end_ms >= 0 && now_ms() >= end_ms) {
      program_check_end();
      return false;
    }
  }
  program_check_end();
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < watched; ++i) {
    if (!fds[i].revents) continue;
    if (fds[i].fd == STDIN_FILENO)
      read_keys();
    else
      line_read(fds[i].revents);
  }
  return true;
}

void wait_watch_window() {
  if (watching_window) return;
  struct sigaction action = {};
  action.sa_handler = on_window_change;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, &previous_winch);
  sigset_t winch;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigprocmask(SIG_BLOCK, &winch, &previous_mask);
  wait_mask = previous_mask;
  sigdelset(&wait_mask, SIGWINCH);
  window_changed = 0;
  watching_window = true;
}

void wait_release_window() {
  if (!watching_window) return;
  watching_window = false;
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGWINCH, &previous_winch, nullptr);
}

void platform_wait(bool line, bool keyboard) { wait_for_input(line, keyboard, -1); }

bool platform_timed_out() { return false; }

uint32_t platform_clock_ms() { return static_cast<uint32_t>(now_ms()); }

void wait_console_flush() {
  bool gone = false;
  while (console_output_waiting()) {
    const ConsoleWrite written = console_write();
    if (written == ConsoleWrite::kBlocked) {
      // Only the terminal is waited for: a first end signal does not end
      // the wait, a second ends the program.
      pollfd p = {console_out_fd(), POLLOUT, 0};
      poll_even_ending(&p, 1, -1);
    }
    gone = gone || written == ConsoleWrite::kGone;
  }
  if (gone && !finishing) program_exit(1);  // the terminal went away: end quietly
}

void wait_show_due() {
  if (frames.on) {
    if (console_output_waiting() || frames.held) frame_tick();
    return;
  }
  if (console_show_wait_ms() == 0) wait_console_flush();
}

void wait_frame_tick() {
  if (frames.on)
    frame_tick();
  else
    wait_console_flush();
}

bool wait_frames_on() { return frames.on; }

void wait_screen_for_key() {
  // A key typed during a transfer is echoed where the screen's last change
  // left the cursor, as it was before frames held the changes.
  if (frames.on && frames.held) frames.write_held();
  if (frames.on)
    flush_without_waiting();
  else
    wait_console_flush();
}

void wait_console_finish() {
  // The program is already on its way out: a terminal gone meanwhile must
  // not end it here, before the line is finished and its lock removed.
  finishing = true;
  if (frames.on && frames.held) frames.write_held();
  frames.on = false;
  console_connect_end();  // the program ended in CONNECT
  // The next program's output starts on a line of its own.
  wait_console_flush();
  if (console_end_needs_line_end()) {
    console_put("\r\n", 2);
    wait_console_flush();
  }
  console_leave();
  finishing = false;
}

bool wait_look_at_keys() {
  program_check_end();
  if (console_keys_waiting()) return true;
  int64_t now = clock_now_ns();
  // During a transfer the key look waits a frame interval, the screen's own
  // pace: a poll of its own every few packets costs more than a key's
  // 20 ms.
  if (!console_keys_ended() && now - keys_looked >= (frames.on ? kFrameIntervalNs : kKeyLookNs)) {
    keys_looked = now;
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (end_poll(&p, 1, 0) > 0) read_keys();
    if (console_keys_waiting()) return true;
  }
  if (!line_bytes_waiting()) {
    wait_line_flush();
    wait_show_due();
  }
  return false;
}

void wait_for_key() {
  while (!console_keys_waiting()) {
    if (console_keys_ended()) {
      // The script has no key left: a last line without its line end is run
      // as a shell runs it (a CR is typed for it), and after that the program
      // ends as EXIT would.
      if (!console_script_line_open()) program_exit_at_end_of_input();
      console_type_line_end();
      return;
    }
    // A device line that hangs up meanwhile is noticed, and one that went
    // away is looked for again, without a spin.
    const int retry = line_retry_timeout();
    const int watch = line_hangup_fd();
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (watch >= 0) p[count++] = {watch, 0, 0};  // hang-ups and errors only: nothing is read
    int ready = end_poll(p, count, retry);
    program_check_end();
    if (ready <= 0) continue;
    if (p[0].revents) read_keys();
    if (watch >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))) line_hung_up();
  }
}

void wait_line_flush() {
  for (;;) {
    const LineWrite written = line_write();
    if (written == LineWrite::kDone) return;
    if (written == LineWrite::kWrote) continue;
    // The peer is slow. Take what it sends meanwhile, so that neither side
    // waits on the other with both buffers full.
    pollfd p[1] = {{line_poll_fd(), POLLOUT, 0}};
    if (line_input_taken()) p[0].events |= POLLIN;
    int ready = end_poll(p, 1, -1);
    program_check_end();
    if (ready < 0 && end_signal_caught() != 0) break;  // the program is ending: the bytes are dropped
    if (ready <= 0) continue;
    if (p[0].revents & POLLIN) line_fill();
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) line_close();
  }
  line_drop_output();
}

void wait_line_finish() {
  wait_line_flush();
  // A command gets a moment to read what was written to it last (the
  // acknowledgement of a transfer's last packet) and act on it before its
  // hang-up: until it has read it and gone back to sleep, or ended, within
  // kDrainMs. What it sends meanwhile is dropped, so that it is never held
  // up writing to us.
  const int slave = line_command_pty();
  if (slave >= 0) {
    const int64_t end = clock_now_ns() + int64_t{kDrainMs} * 1000000;
    while ((command_has_unread(slave) || line_command_busy()) && !line_command_ended() && clock_now_ns() < end) {
      pollfd p = {line_poll_fd(), POLLIN, 0};
      if (poll_even_ending(&p, 1, kDrainStepMs) <= 0 || !(p.revents & POLLIN)) continue;
      if (!line_drop_read()) break;
    }
    close(slave);
  }
  line_release();
}

// ---- the transfer screen's frames ----

void dos_frames_start(void (*write_held)()) { frames = {true, false, write_held, 0}; }

void dos_frames_stop() {
  frames.on = false;
  frames.held = false;
}

bool dos_frame_due() {
  return !frames.on || (!console_output_waiting() && clock_now_ns() - frames.at >= kFrameIntervalNs);
}

void dos_frame_written() {
  frames.held = false;
  frames.at = clock_now_ns();
  flush_without_waiting();
}

void dos_frame_held() { frames.held = true; }
