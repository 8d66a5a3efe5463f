/*
 * Stubs: the commands return false and the show functions print nothing.
 */
#include "settings/settings.h"
bool set_command() { return false; }
bool status_command() { return false; }
void show_status() {}
void show_baud() {}
void show_escape_char() {}
