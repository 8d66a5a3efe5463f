// quodle86's start and end, as its main() asks them of the terminal backend.
#pragma once

// Reads the command-line options (adapter configuration, never program
// settings), opens the line and puts the terminal in raw mode. Returns false
// with `status` set when the program must end at once: 0 after --help or
// --version, 2 after a message to stderr for a bad option or unusable line.
bool platform_start(int argc, char** argv, int* status);
// Flushes output, restores the terminal, ends a spawned line command.
void platform_finish();

// Ends the program from inside the backend: the program's end routine,
// then finishes and exits.
[[noreturn]] void program_exit(int status);
// program_exit at the end of the keys, with the status of platform_set_exit_status.
[[noreturn]] void program_exit_at_end_of_input();
// Called where the backend waits or looks for input: after an end signal
// it runs the end routine, finishes and ends the program by the signal.
void program_check_end();
