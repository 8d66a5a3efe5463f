// The command line's editor (line.cc): its keys and the helpers that edit the
// kept line. Private to src/parser/.
#pragma once

#include <cstdint>

#include "parser/parser.h"
#include "platform/ascii.h"

constexpr uint8_t kTab = 0x09;
constexpr uint8_t kFf = 0x0C;  // ^L
constexpr uint8_t kCtrlU = 0x15;

// Ordinary characters the line keeps. The last place is held back for the
// action character that ends the typing, so CR, '?' or ESC always fit.
constexpr uint8_t kLineKeep = kLineSize - 1;

// Removes the character at `pos`; the parse position follows the text.
void line_remove(uint8_t pos);
// Inserts `n` characters at `pos` when they fit within kLineKeep; the parse
// position, when at or after `pos`, moves past them. False when they do not fit.
bool line_insert(uint8_t pos, const uint8_t* text, uint8_t n);
// For an ESC that a field has just read and does nothing with: rings the
// bell, drops the ESC from the line and lets the user type on.
void refuse_esc();
// Takes back the echo of a key that is not kept (the console shows every
// key, control keys included, in one column).
void rub_out_echo();
// Writes CR LF and the prompt.
void print_prompt_line();
