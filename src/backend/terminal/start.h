// quodle86's start and end, as its main() asks them of the terminal backend.
#pragma once

// Reads the command-line options (adapter configuration, never program
// settings), opens the line and puts the terminal in raw mode. Returns false
// with `status` set when the program must end at once: 0 after --help or
// --version, 2 after a message to stderr for a bad option or unusable line.
bool platform_start(int argc, char** argv, int* status);
// Flushes output, restores the terminal, ends a spawned line command.
void platform_finish();
