// The backend's command-line options and the line's speed codes: the parts of
// start-up that need no operating system.
#pragma once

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

// What the options asked for; drive mappings are applied as they are read.
struct Options {
  LineSpec line;
  bool eight_bit;  // --8bit: the terminal shows bytes 0x80-0xFF (UTF-8)
  bool help;
  bool version;
};

// Applies a drive mapping, as files_map_drive does; the tests swap it.
using MapDrive = bool (*)(uint8_t drive, const char* dir);

// Reads argv. False after a message to stderr naming the bad option.
// --drive X=DIR is handed to `map` at once (drive 1 for A). Without --line
// the line is the bundled host, and --host-dir is its directory.
bool parse_options(int argc, char** argv, Options* options, MapDrive map);

// "/dev/ttyS0", "tcp:HOST:PORT", "tcp:[::1]:PORT", "exec:COMMAND", "none".
bool parse_line_spec(const char* text, LineSpec* spec);

// "C=DIR" or "c=DIR": the drive number (1 for A) and the directory.
bool parse_drive_spec(const char* text, uint8_t* drive, const char** dir);

extern const char kUsageText[];
extern const char kVersionText[];

// The speed codes of the configuration block, in bits per second as the
// kernel takes them (45.5 and 134.5 rounded down to 45 and 134).
constexpr uint8_t kBaudCodeCount = 16;
constexpr uint8_t kBaudCodeDefault = 13;  // 9600, also for speeds outside the table
uint32_t baud_code_speed(uint8_t code);   // a code outside the table gives 9600
uint8_t baud_speed_code(uint32_t bps);    // 45/46 and 134/135 count as 45.5 and 134.5
// The configuration block's speed: the table's code, or kAuxBaudOther with
// the speed itself for one the table lacks; and the speed a block asks for.
void aux_config_set_speed(uint8_t* block, uint32_t bps);
uint32_t aux_config_speed(const uint8_t* block);

// "--speed BPS": a whole number of bits per second, 1 or more. False after
// a message to stderr.
bool parse_speed(const char* text, uint32_t* bps);
