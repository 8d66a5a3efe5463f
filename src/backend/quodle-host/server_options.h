// quodle-host's command-line options: the parts of its start that need no
// operating system.
#pragma once

#include <cstdint>

#include "backend/quodle-host/line.h"

// Bounds of the numeric options; a timeout of an hour and a thousand tries
// are far beyond any line that still works.
constexpr uint16_t kMaxTimeoutOption = 3600;
constexpr uint16_t kMaxTriesOption = 1000;
constexpr uint16_t kDefaultTries = 10;
// --idle takes up to a day, the longest a service is left to run.
constexpr uint32_t kMaxIdleOption = 86400;
// Address --listen uses when the option names only a port: the host serves
// files without asking who connects, so reaching it from another machine
// takes an address given on purpose (0.0.0.0, ::, a host name).
constexpr char kDefaultListenHost[] = "127.0.0.1";

struct ServerOptions {
  const char* dir;     // the directory served, "." unless --dir
  uint16_t timeout;    // --timeout in seconds; 0: the peer's Send-Init decides
  uint16_t tries;      // timeouts in a row before a transfer is given up
  ServerLineSpec line;
  bool quiet;          // --quiet: no log lines on stderr
  bool help;
  bool version;
};

// Reads argv with getopt_long (which it resets, and which may reorder
// argv). False after a message to stderr naming the bad option and
// "Try 'quodle-host --help'.".
bool parse_server_options(int argc, char** argv, ServerOptions* options);

extern const char kServerUsageText[];
extern const char kServerVersionText[];
