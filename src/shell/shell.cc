#include "shell/shell.h"

#include "platform/platform.h"
#include "shell/state.h"

void screen_clear() { dos_display_string("\x1bH\x1bJ"); }
void screen_home() { dos_display_string("\x1bH"); }
bool exit_command() { exit_requested = 1; return true; }
bool help_command() { return true; }
void command_loop() {}
int quodle_main() {
  reset_program_state();
  return 0;
}
