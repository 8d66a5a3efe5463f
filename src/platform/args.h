// Command-line words shared by both programs' option parsers.
#pragma once

// Matches --NAME VALUE or --NAME=VALUE at argv[*i], advancing *i past what
// it used: 0 another option, 1 matched with *value, -1 the value is missing
// (reported on stderr as `program`'s error).
int option_value(int argc, char** argv, int* i, const char* name, const char** value,
                 const char* program);

// A port as the resolver takes it: a number from 0 to 65535, or a service
// name. The resolver itself would take 99999 as 34463.
bool valid_port_text(const char* text);
