// The command line's editor: the prompt, keyboard input with its editing
// keys, handing characters to the fields, reparse and restart, and a field's
// help. The fields (keyword.cc, file_spec.cc, parser.cc) read through it.
#include <cstring>

#include "display/display.h"
#include "parser/line.h"
#include "parser/parser.h"
#include "platform/platform.h"

void rub_out_echo() { dos_display_string("\b \b"); }

namespace {

// Appends a typed character when the line has room for it: ordinary ones up
// to kLineKeep, an action character up to the full line.
bool line_append(uint8_t c, uint8_t limit) {
  if (parser.line_len >= limit) return false;
  parser.line[parser.line_len++] = c;
  return true;
}

// ^U, and BS or DEL on an empty line: the prompt is drawn again on its row
// and the line emptied.
[[noreturn]] void erase_line() {
  dos_display_string("\r\x1bK");
  dos_display_string(parser.prompt);
  parser.line_len = 0;
  reparse();
}

// BS and DEL, once their echo has been dealt with.
[[noreturn]] void rub_out_last() {
  if (parser.line_len == 0) {
    ring_bell();
    erase_line();
  }
  dos_display_string(" \b");
  --parser.line_len;
  reparse();
}

}  // namespace

void ring_bell() { dos_display_char(kBel); }

void print_prompt_line() {
  dos_display_string("\r\n");
  dos_display_string(parser.prompt);
}

void line_remove(uint8_t pos) {
  if (pos >= parser.line_len) return;
  memmove(parser.line + pos, parser.line + pos + 1, parser.line_len - pos - 1);
  --parser.line_len;
  if (parser.parse_pos > pos) --parser.parse_pos;
}

bool line_insert(uint8_t pos, const uint8_t* text, uint8_t n) {
  if (pos > parser.line_len || parser.line_len + n > kLineKeep) return false;
  memmove(parser.line + pos + n, parser.line + pos, parser.line_len - pos);
  memcpy(parser.line + pos, text, n);
  parser.line_len = static_cast<uint8_t>(parser.line_len + n);
  if (parser.parse_pos >= pos) parser.parse_pos = static_cast<uint8_t>(parser.parse_pos + n);
  return true;
}

void refuse_esc() {
  ring_bell();
  line_remove(static_cast<uint8_t>(parser.parse_pos - 1));
  parser.have_input = false;
}

void command_prompt(const char* prompt) {
  parser.prompt = prompt;
  parser.line_len = 0;
  parser.parse_pos = 0;
  parser.have_input = false;
  parser.after_blank = true;
  print_prompt_line();
}

void reparse() {
  parser.parse_pos = 0;
  parser.after_blank = true;
  longjmp(reparse_point, 1);
}

void restart() {
  parser.line_len = 0;
  parser.parse_pos = 0;
  parser.have_input = false;
  parser.after_blank = true;
  print_prompt_line();
  longjmp(reparse_point, 1);
}

void fill_line() {
  for (;;) {
    const uint8_t c = dos_key_echo();
    switch (c) {
      case kCtrlU:
        erase_line();
      case kDel:
        dos_display_string("\b \b\b");
        rub_out_last();
      case kBs:
        rub_out_last();
      case '?':
        if (!line_append(c, kLineSize)) break;
        parser.have_input = true;
        return;
      case kEsc:
        rub_out_echo();
        if (!line_append(c, kLineSize)) break;
        parser.have_input = true;
        return;
      case kFf:
        screen_clear();
        screen_home();
        [[fallthrough]];
      case kCr:
      case kLf:
        if (!line_append(c, kLineSize)) break;
        if (parser.line_len == 1) restart();  // nothing typed: a fresh prompt
        parser.have_input = true;
        return;
      default:
        if (line_append(c, kLineKeep)) continue;
        rub_out_echo();
        ring_bell();
        continue;
    }
    ring_bell();  // an action character that found the line full
  }
}

uint8_t next_char(bool* terminator) {
  for (;;) {
    if (!parser.have_input || parser.parse_pos >= parser.line_len) fill_line();
    const uint8_t c = parser.line[parser.parse_pos++];
    if (c == ' ' || c == kTab) {
      if (parser.after_blank) continue;
      parser.after_blank = true;
      *terminator = true;
      return ' ';
    }
    parser.after_blank = false;
    switch (c) {
      case '?':
      case kCr:
      case kLf:
      case kFf:
        --parser.parse_pos;  // stays in the line for the next field
        [[fallthrough]];
      case kEsc:
        *terminator = true;
        return c;
      default:
        *terminator = false;
        return c;
    }
  }
}

void field_help(const char* text) {
  dos_display_string(text);
  print_prompt_line();
  // Every character as its echo showed it (a TAB or a control key in one
  // column), so that the screen keeps matching the line.
  for (uint8_t i = 0; i < parser.parse_pos; ++i) dos_display_key(parser.line[i]);
  line_remove(parser.parse_pos);
  parser.have_input = false;
  reparse();
}
