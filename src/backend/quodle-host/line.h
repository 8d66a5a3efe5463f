// quodle-host's line as its start opens it (the rest of what the host asks
// of it is in platform/server_line.h).
#pragma once

#include <cstdint>

#include "backend/posix/args.h"

enum class ServerLineKind : uint8_t { kStdio, kDevice, kTcp, kListen };

struct ServerLineSpec {
  ServerLineKind kind;
  const char* device;   // kDevice: the path, as given
  char host[kHostMax];  // kListen: the address to listen on; kTcp: to connect to
  char port[kPortMax];  // kListen: a number (0: any free port) or a service
  uint32_t speed;       // kDevice: bits per second to set at the start, 0 to keep
  uint32_t idle;        // seconds with nothing read before the line is given up; 0: never
};

// Opens the line: stdin/stdout (a terminal is put in raw mode), a serial
// device or pty (raw, locked, at `speed` when given), a TCP connection to
// HOST:PORT, or the first TCP connection to the listening address (the
// port is reported on stderr). Terminal and device settings
// are restored on every way out, signals included. Once `idle` seconds pass
// with nothing read, the line counts as closed (server_line_idle); SIGTERM, SIGHUP, SIGINT
// and SIGQUIT run the routine of platform_on_end first. False after a message.
bool server_line_open(const ServerLineSpec& spec);
// Flushes the line and restores what server_line_open changed; safe to repeat.
void server_line_close();
