// What the parts of the real backend (the *-tty.cc files) share: the console
// on stdin/stdout, the line, the speed interface and the program's end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/terminal/options.h"

struct termios;

// ---- clock-tty.cc ----
// CLOCK_MONOTONIC in nanoseconds: what every deadline of the backends reads.
int64_t tty_now_ns();

// ---- console-tty.cc ----
// Puts a terminal on stdin into raw mode. False after a message.
bool console_start();
// --8bit, for console_eight_bit.
void console_set_eight_bit(bool on);
// Flushes the screen output and restores the terminal; safe to repeat.
void console_finish();
void console_flush();
// Shows what was written once it has waited its time (a few tens of
// milliseconds); the milliseconds until then, 0 when due, -1 when nothing
// waits to be shown.
void console_flush_due();
int console_flush_wait_ms();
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

// ---- bundled-tty.cc ----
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

// ---- line-tty.cc ----
// Opens the line that `spec` names. False after a message.
bool line_open(const LineSpec& spec);
// Flushes, restores a device, ends a command's session and reaps it.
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

// ---- device-tty.cc ----
// Raw 8-bit terminal settings: no echo, no translation either way, no
// signals or flow control from bytes, reads of one byte at least.
void tty_raw_mode(termios* t);
// Opens a serial device or pty slave for a line: raw (8 bits, no echo, no
// flow control, modem lines ignored), flock'ed and TIOCEXCL. The settings it
// had go to *saved. The descriptor, or -1 after a message that begins with
// `who` and names the device (no message when `who` is null).
int tty_open_device(const char* who, const char* path, termios* saved);
// Puts the device's settings back (when `saved`), unlocks and closes it.
void tty_close_device(int fd, const termios* saved);

// ---- lock-tty.cc ----
// Honours the lock files of other serial programs (LCK..NAME in /run/lock or
// /var/lock): false after a message beginning with `who` (none when `who` is
// null) naming the process that holds `device`; else writes our own lock
// file where a lock directory is writable. A pty takes none.
bool tty_lock_device(const char* who, const char* device);
// Removes our lock file; async-signal-safe, safe to repeat.
void tty_remove_lock();
// Tests: the lock directories to use instead (nullptr-terminated; nullptr
// for the usual ones). In a directory of its own a pty is locked as well.
void tty_set_lock_dirs(const char* const* dirs);

// ---- speed-tty.cc ----
// The line speed in bits per second through the kernel's arbitrary-speed
// interface. False (errno set) when the device does not take it.
bool tty_get_speed(int fd, uint32_t* bps);
bool tty_set_speed(int fd, uint32_t bps);
// --speed: sets the device `name` to `bps` and checks that it took it (most
// drivers fall back to another speed rather than fail). False after a
// message that begins with `who`.
bool tty_set_start_speed(const char* who, const char* name, int fd, uint32_t bps);

// ---- tcp-tty.cc ----
// Connects to HOST:PORT (each address the resolver gives, in turn): the
// socket, non-blocking and without Nagle's delay, or -1 after a message
// that begins with `who` and names the line as `name`.
int tty_connect_tcp(const char* who, const char* name, const char* host, const char* port);

// ---- start-tty.cc ----
// Ends the program from inside the backend: the program's end routine,
// then finishes and exits.
[[noreturn]] void tty_exit(int status);
// tty_exit at the end of the keys, with the status of platform_set_exit_status.
[[noreturn]] void tty_exit_at_end_of_input();
// Called where the backend waits or looks for input: after an end signal
// it runs the end routine, finishes and ends the program by the signal.
void tty_check_end();

// ---- end-tty.cc: the end signals of both backends ----
// Catches SIGTERM, SIGHUP, SIGINT and SIGQUIT (without SA_RESTART): the
// first is only noted (tty_end_signal) and makes tty_end_fd readable; a
// second one runs `restore_now` (async-signal-safe) and takes its default
// course at once, for a program stuck in a write that never completes.
void tty_catch_end_signals(void (*restore_now)());
// Puts back the handlers found before; safe to repeat.
void tty_release_end_signals();
// Readable once an end signal has arrived: every blocking poll watches it.
// -1 before the first tty_catch_end_signals.
int tty_end_fd();
// The end signal that arrived while caught, else 0.
int tty_end_signal();
// Runs the routine of platform_on_end, once.
void tty_run_end_routine();
// Ends the program by `sig` with its default action, even when the parent
// had it ignored.
[[noreturn]] void tty_die_of(int sig);
