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
  bool z100;       // --z100: CONNECT shows the host's bytes as the Z-100 console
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
