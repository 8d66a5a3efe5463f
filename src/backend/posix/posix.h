// What the backends of both programs share (src/backend/posix/): the clock,
// serial devices (open, lock, speed), TCP connections and the end signals.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

struct termios;

// ---- clock.cc ----
// CLOCK_MONOTONIC in nanoseconds: what every deadline of the backends reads.
int64_t clock_now_ns();

// ---- device.cc ----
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
// Reads and drops what the OS holds for reading on `fd` now (FIONREAD),
// never waiting for more: a peer that keeps talking cannot hold the caller.
// False when the read met the end of the input or an error.
bool tty_drop_pending(int fd);

// ---- lock.cc ----
// Honours the lock files of other serial programs (LCK..NAME in /run/lock or
// /var/lock): false after a message beginning with `who` (none when `who` is
// null) naming the process that holds `device`, or the lock file that could
// not be read; else writes our own lock file where a lock directory is
// writable. A pty takes none.
bool tty_lock_device(const char* who, const char* device);
// For a device found in use (busy, or flock'ed): true after the same message
// when a lock file names its holder (or cannot be read). Removes nothing.
bool tty_report_lock_holder(const char* who, const char* device);
// Removes our lock file; async-signal-safe, safe to repeat.
void tty_remove_lock();

// ---- speed.cc ----
// The line speed in bits per second through the kernel's arbitrary-speed
// interface. False (errno set) when the device does not take it.
bool tty_get_speed(int fd, uint32_t* bps);
bool tty_set_speed(int fd, uint32_t bps);
// --speed: sets the device `name` to `bps` and checks that it took it (most
// drivers fall back to another speed rather than fail). False after a
// message that begins with `who`.
bool tty_set_start_speed(const char* who, const char* name, int fd, uint32_t bps);

// ---- tcp.cc ----
// `prefix` (as "tcp:" or ""), HOST and PORT as they are typed: an IPv6
// address in its brackets (tcp:[::1]:7001). `size` takes kAddressTextExtra
// more than the host and port.
constexpr size_t kAddressTextExtra = 8;
void tcp_address_text(const char* prefix, const char* host, const char* port, char* text, size_t size);
// Connects to HOST:PORT (each address the resolver gives, in turn): the
// socket, non-blocking and without Nagle's delay, or -1 after a message
// that begins with `who` and names the line as `name`.
int tcp_connect(const char* who, const char* name, const char* host, const char* port);

// ---- end.cc: the end signals of both backends ----
// Catches SIGTERM, SIGHUP, SIGINT and SIGQUIT (without SA_RESTART): the
// first is only noted (end_signal_caught) and ends the wait of end_poll it
// comes in or before; a second one runs `restore_now` (async-signal-safe)
// and takes its default course at once, for a program stuck in a write that
// never completes.
void end_catch_signals(void (*restore_now)());
// Puts back the handlers found before; safe to repeat.
void end_release_signals();
// The backends' one blocking wait: poll() that an end signal ends (-1,
// EINTR), even one that came just before it. A timeout of -1 is none.
// `mask`, when given, is the signal mask while it waits (a signal blocked
// elsewhere let in for the wait alone).
// While the end signals are caught, a wait on descriptors keeps its timeout
// on a timer of its own (SIGALRM, blocked elsewhere), which it may find
// armed already; SIGALRM is the waits' and no one else's.
int end_poll(pollfd* fds, nfds_t count, int timeout_ms, const sigset_t* mask = nullptr);
int end_poll_ns(pollfd* fds, nfds_t count, int64_t timeout_ns, const sigset_t* mask = nullptr);
// end_poll_ns for a wait that is meant to last its time (the rest of a
// packet on a paced line): the timeout goes to ppoll, where the timer would
// ring, at more cost, for every one.
int end_sleep_ns(pollfd* fds, nfds_t count, int64_t timeout_ns, const sigset_t* mask = nullptr);
// The end signal that arrived while caught, else 0.
int end_signal_caught();
// Runs the routine of platform_on_end, once.
void end_run_routine();
// Ends the program by `sig` with its default action, even when the parent
// had it ignored.
[[noreturn]] void end_die_of(int sig);
