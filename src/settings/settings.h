// SET and STATUS.
#pragma once

bool set_command();
bool status_command();
void show_status();
void show_baud();
void show_escape_char();
