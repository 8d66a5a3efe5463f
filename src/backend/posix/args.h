// Command-line words shared by both programs' option parsers (getopt_long
// with opterr off: the messages are the programs' own).
#pragma once

#include <getopt.h>

#include <cstdint>

#include "backend/terminal/options.h"

// Reports what getopt_long returned '?' or ':' for (an unknown, ambiguous or
// incomplete option, or a value given to one that takes none) as
// `program`'s error, naming the option as typed.
void report_bad_option(const char* program, int c, char** argv, const option* longopts);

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

// The last line of every usage error.
void try_help(const char* program);
