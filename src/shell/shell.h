// Start-up, the command loop, and the commands that need no subsystem of
// their own.
#pragma once

void screen_clear();
void screen_home();
bool exit_command();
bool help_command();

// Start-up and the command loop; returns the exit status.
int quodle_main();
// The command loop alone, until a handler asks the program to end.
void command_loop();
