// Start-up, the command loop, and the commands that need no subsystem of
// their own.
#pragma once

#include <cstdint>

#include "parser/parser.h"

bool exit_command();
bool help_command();

// Start-up and the command loop; returns the exit status.
int quodle_main();
// The command loop alone, until a handler asks the program to end.
void command_loop();

// A command handler: reads its further fields, does its work, and returns
// false after a failure (the loop then reports "?Not confirmed").
using CommandHandler = bool (*)();

// The loop over a given command table: each entry's value is an index into
// `handlers` (`count` of them). command_loop() runs it with the program's table.
void run_command_loop(KeywordTable table, const char* help, const CommandHandler* handlers,
                      uint16_t count);

extern const KeywordTable command_table;
extern const char command_help_text[];
