// Command-line words shared by both programs' option parsers.
#pragma once

// Matches --NAME VALUE or --NAME=VALUE at argv[*i], advancing *i past what
// it used: 0 another option, 1 matched with *value, -1 the value is missing
// (reported on stderr as `program`'s error).
int option_value(int argc, char** argv, int* i, const char* name, const char** value,
                 const char* program);
