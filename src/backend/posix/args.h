// Command-line words shared by both programs' option parsers (getopt_long
// with opterr off: the messages are the programs' own).
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>

// kBundled, the default: the bundled host on a pty of its own, serving its
// own directory. kNone (--line none): a line that never delivers a byte.
enum class LineKind : uint8_t { kBundled, kNone, kDevice, kTcp, kExec };

// Longest host name and port text of a tcp: line (a DNS name has at most
// 253 characters; a port is a number or a service name).
constexpr size_t kHostMax = 256;
constexpr size_t kPortMax = 32;

struct LineSpec {
  LineKind kind;
  const char* device;   // kDevice: the path, as given
  const char* command;  // kExec: the shell command, as given; kBundled: the host's path, once found
  const char* serve_dir;  // kBundled: --host-dir as given, or nullptr for the default
  char host[kHostMax];  // kTcp: without the brackets of an IPv6 address
  char port[kPortMax];
  uint32_t speed;       // kDevice: bits per second to set at the start, 0 to keep
};

// Copies the `len` bytes at `from` into `to` as a string; false when they
// are none or do not fit in `size` with the terminator.
bool args_copy_text(char* to, size_t size, const char* from, size_t len);

// Reports what getopt_long returned '?' or ':' for (an unknown, ambiguous or
// incomplete option, or a value given to one that takes none) as
// `program`'s error, naming the option as typed.
void report_bad_option(const char* program, int c, char** argv, const option* longopts);

// Reads argv's options with getopt_long from the start (its own messages
// off). -h and -V, which every program takes as --help and --version, set
// *help and *version; every other option goes to `take(c)`. False as soon as
// `take` refuses one, or after report_bad_option for one getopt_long
// refused; optind is then the first operand.
template <typename Take>
bool args_each_option(const char* program, int argc, char** argv, const char* shortopts, const option* longopts,
                      bool* help, bool* version, Take take) {
  opterr = 0;
  optind = 0;  // glibc: start afresh, as for another argv
  int c;
  while ((c = getopt_long(argc, argv, shortopts, longopts, nullptr)) != -1) {
    if (c == '?' || c == ':') {
      report_bad_option(program, c, argv, longopts);
      return false;
    }
    if (c == 'h')
      *help = true;
    else if (c == 'V')
      *version = true;
    else if (!take(c))
      return false;
  }
  return true;
}

// A port as the resolver takes it: a number from 0 to 65535, or a service
// name. The resolver itself would take 99999 as 34463.
bool valid_port_text(const char* text);
// The same check with a message naming the port, after "PROGRAM: WHAT: ".
bool check_port(const char* program, const char* what, const char* port);

// "/dev/ttyS0", "tcp:HOST:PORT", "tcp:[::1]:PORT", "exec:COMMAND", "none".
// False after a message to stderr, as `program`'s.
bool parse_line_spec(const char* program, const char* text, LineSpec* spec);

// "--speed BPS": a whole number of bits per second, 1 or more. False after
// a message to stderr.
bool parse_speed(const char* program, const char* text, uint32_t* bps);
// A --speed `bps` (0 when none was given) kept only for a device line:
// false after a message when it was given for another.
bool check_speed_line(const char* program, uint32_t bps, bool device_line);

// The last line of every usage error.
void try_help(const char* program);
