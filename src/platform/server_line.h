// The host's machine (quodle-host): its line and the timer the program does
// not have. The host has no keyboard and no screen: the transfer screen's
// output is dropped, and the keyboard stands for the timer: a wait for the
// line that outlasts the armed timer ends as a RETURN would, so rpack gives
// false and the host resends or NAKs. Two backends: host-tty.cc (real) and
// host-fake.cc (tests, over the fake line of fake.h).
#pragma once

#include <cstdint>

#include "backend/terminal/options.h"

enum class HostLineKind : uint8_t { kStdio, kDevice, kTcp, kListen };

struct HostLineSpec {
  HostLineKind kind;
  const char* device;   // kDevice: the path, as given
  char host[kHostMax];  // kListen: the address to listen on; kTcp: to connect to
  char port[kPortMax];  // kListen: a number (0: any free port) or a service
  uint32_t speed;       // kDevice: bits per second to set at the start, 0 to keep
};

// Opens the line: stdin/stdout (a terminal is put in raw mode), a serial
// device or pty (raw, locked, at `speed` when given), a TCP connection to
// HOST:PORT, or the first TCP connection to the listening address (the
// port is reported on stderr). Terminal and device settings
// are restored on every way out, signals included; SIGTERM, SIGHUP, SIGINT
// and SIGQUIT run the routine of platform_on_end first. False after a message.
bool host_line_open(const HostLineSpec& spec);
// Flushes the line and restores what host_line_open changed; safe to repeat.
void host_line_close();

// Arms the timer for `seconds` from now; a wait that lasts past it ends the
// read. host_timer_stop disarms it: waits are then unbounded.
void host_timer_start(uint16_t seconds);
void host_timer_stop();
// True once the line has closed (end of input, hang-up, reset): every read
// fails at once from then on.
bool host_line_gone();

// The host's record: one line per transfer and refused request on stderr,
// the UTC time in front. host_log_start turns it on, unless `quiet`, or
// stderr is the line itself (a terminal or socket shared with the line),
// which must carry nothing but the host's own bytes. host_log_write adds the
// time and the newline to `text`, which holds no control bytes.
void host_log_start(bool quiet);
void host_log_write(const char* text);
