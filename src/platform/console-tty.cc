// Placeholder for the terminal and line backend.
#include "platform/platform.h"

// Returns at once instead of waiting, so fill_line sees an ended line; with nothing typed before
// it, that means restart.
uint8_t dos_key_echo() { return '\r'; }
void dos_display_char(uint8_t) {}
uint8_t dos_direct_io(uint8_t) { return 0; }
void dos_display_string(const char*) {}
bool dos_input_status() { return false; }
void bios_aux_output(uint8_t) {}
bool bios_aux_status() { return false; }
// The same 0 that bios_aux_status false goes with: no byte.
uint8_t bios_aux_input() { return 0; }
void bios_aux_read_config(uint8_t*) {}
void bios_aux_write_config(const uint8_t*) {}
void send_break() {}
void platform_wait(bool, bool) {}
bool platform_start(int, char**, int*) { return true; }
void platform_finish() {}
