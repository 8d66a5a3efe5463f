// What the parts of quodle86's backend (src/backend/terminal/) share: the
// console on stdin/stdout, the line and the program's start and end. They
// build on the shared parts in backend/posix/posix.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/posix/posix.h"
#include "backend/terminal/options.h"
#include "backend/terminal/start.h"

// ---- console.cc ----
// Puts a terminal on stdin into raw mode. False after a message.
bool console_start();
// --8bit, for console_eight_bit.
void console_set_eight_bit(bool on);
// --z100: in CONNECT the host's bytes are the Z-100 console's, drawn for
// this terminal, the keys are sent as the Z-100 sends them, and the host's
// pty is the Z-100's 24 x 80. Set before the line opens.
void console_set_z100(bool on);
// The size a host's pty takes: the terminal's (24 x 80 when unknown), or
// always 24 x 80 in Z-100 mode.
struct winsize;
void console_window_size(winsize* size);
// Flushes the screen output and restores the terminal; safe to repeat.
void console_finish();
void console_flush();
// Shows what was written once it has waited its time (a few tens of
// milliseconds); the milliseconds until then, 0 when due, -1 when nothing
// waits to be shown.
void console_flush_due();
int console_flush_wait_ms();
// Before a block of a packet's time: the screen's output now, without
// waiting for the terminal while a transfer screen's frames are on.
void console_frame_tick();
// True while a transfer screen's frames are on: a transfer runs.
bool console_frames_on();
// The keyboard was just polled: the key status may answer from the buffer
// for a moment.
void console_keys_looked();
bool console_keys_waiting();
// Reads whatever keys stdin has without waiting (the caller knows it is
// readable, or polls); EOF or a lost terminal ends the program.
void console_read_keys();
// Async-signal-safe: puts the terminal back as it was / into raw mode again.
void console_restore_now();
void console_raw_again();

// ---- bundled.cc ----
// The bundled host's executable: quodle-host in `exe_dir` (the program's
// own directory; nullptr when unknown), else in the first directory of
// `path_list` (PATH) that has one. False after a message saying where it
// looked.
bool bundled_host_find(const char* exe_dir, const char* path_list, char* found, size_t size);
// The directory the bundled host serves by default: XDG_DATA_HOME/quodle86/host
// when that is an absolute path, else HOME/.local/share/quodle86/host.
// False after a message when neither is set.
bool bundled_host_default_dir(const char* xdg_data_home, const char* home, char* dir, size_t size);
// Creates `dir` and its missing parents (mode 0700; existing ones are left
// as they are). False after a message naming the directory, the call and
// its error.
bool make_directories(const char* dir);
// For a kBundled spec: finds the executable (beside /proc/self/exe, then on
// PATH) into spec->command and settles and creates spec->serve_dir; a
// missing HOME is not made (nor anything below it). False after a message.
bool bundled_host_prepare(LineSpec* spec);

// ---- line.cc ----
// Opens the line that `spec` names. False after a message.
bool line_open(const LineSpec& spec);
// Flushes, restores a device, ends a command's session and reaps it; a
// command gets a moment (a second or two at most) to read what was
// written to it last before its hang-up.
void line_finish();
void line_flush();
bool line_bytes_waiting();
// The descriptor to poll for input, or -1 when there is no line or it closed.
int line_poll_fd();
// While a device that went away is looked for: the longest a wait may
// block before the next attempt to open it (made here once it is due; 0
// when it is back). -1 when nothing is looked for.
int line_retry_timeout();
// A device line that is looked for again when it goes away: the descriptor
// to watch for a hang-up where the line is not read (at the prompt), else -1.
int line_hangup_fd();
// Poll reported a hang-up or an error on line_hangup_fd: the device is gone.
void line_hung_up();
// Takes what the line has, after poll reported `revents` on it.
void line_read(short revents);
// A device line with bytes due (see platform_expect_line_bytes) that come
// a few at a time: how long, in nanoseconds, to sleep for them watching the
// keyboard alone; else 0. After such a sleep line_read_after_sleep takes what
// came and notes whether the line keeps to its stated speed.
int64_t line_due_ns();
void line_read_after_sleep();
// Async-signal-safe: hangs up a spawned command.
void line_hangup_now();
// A command's pty (the bundled host, exec:) takes console_window_size: its
// foreground process gets SIGWINCH when that changed.
void line_follow_window();

// ---- wait.cc ----
// Blocks SIGWINCH and catches it: a wait lets it in and passes the
// terminal's new size on to the host's pty (line_follow_window). Release
// puts back the mask and the handler found; both safe to repeat.
void tty_watch_window();
void tty_release_window();

// ---- start.cc ----
// Ends the program from inside the backend: the program's end routine,
// then finishes and exits.
[[noreturn]] void tty_exit(int status);
// tty_exit at the end of the keys, with the status of platform_set_exit_status.
[[noreturn]] void tty_exit_at_end_of_input();
// Called where the backend waits or looks for input: after an end signal
// it runs the end routine, finishes and ends the program by the signal.
void tty_check_end();
