// The backend's command-line options and the line's speed codes: the parts of
// start-up that need no operating system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/posix/args.h"

// What the options asked for; drive mappings are applied as they are read.
struct Options {
  LineSpec line;
  bool eight_bit;  // --8bit: this machine's terminal shows 8-bit bytes
  bool help;
  bool version;
};

// Applies a drive mapping, as files_map_drive does; the tests swap it.
using MapDrive = bool (*)(uint8_t drive, const char* dir);

// Reads argv with getopt_long (which it resets, and which may reorder
// argv). False after a message to stderr naming the bad option, and
// "Try 'quodle86 --help'." unless a drive mapping refused. --drive X=DIR is
// handed to `map` at once (drive 1 for A). An operand is the line, as
// --line. Without a line it is the bundled host, and --host-dir is its
// directory.
bool parse_options(int argc, char** argv, Options* options, MapDrive map);

// "C=DIR" or "c=DIR": the drive number (1 for A) and the directory.
bool parse_drive_spec(const char* text, uint8_t* drive, const char** dir);

extern const char kUsageText[];
// "Quodle-86 VERSION\n", from the build's version number.
extern const char kVersionText[];

// The speed codes of the configuration block, in bits per second as the
// kernel takes them (45.5 and 134.5 set as 45 and 134).
constexpr uint8_t kBaudCodeCount = 16;
constexpr uint8_t kBaudCodeDefault = 13;  // 9600, also for speeds outside the table
uint32_t baud_code_speed(uint8_t code);   // a code outside the table gives 9600
// The code of a speed the table names exactly, else kBaudCodeDefault: 45
// and 134 bit/s are not the table's 45.5 and 134.5.
uint8_t baud_speed_code(uint32_t bps);
// True when a device that reports `bps` runs at what `code` set it to (a
// driver may round 45.5 and 134.5 up to 46 and 135).
bool baud_code_runs_at(uint8_t code, uint32_t bps);
// The configuration block after the device reports `bps`: its code stays
// when that code set the device to this speed; else the table's code of
// exactly this speed, or kAuxBaudOther with the speed itself.
void aux_config_set_speed(uint8_t* block, uint32_t bps);
// The speed a block asks for.
uint32_t aux_config_speed(const uint8_t* block);
