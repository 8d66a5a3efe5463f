// COMND, the parser's entry, and the confirmation and text fields; the line
// they read is kept by the editor (line.cc).
#include "parser/parser.h"

#include <cstring>

#include "display/display.h"
#include "parser/line.h"
#include "platform/platform.h"

ParserState parser;
jmp_buf reparse_point;

bool parse_confirm(uint8_t* handed_back) {
  for (;;) {
    bool terminator;
    const uint8_t c = next_char(&terminator);
    if (!terminator) {
      if (handed_back) *handed_back = c;
      return false;
    }
    switch (c) {
      case kEsc:
        refuse_esc();
        continue;
      case '?':
        field_help(" Confirm with carriage return");
      case kFf:
        screen_clear();
        return true;
      default:  // CR, LF or a blank
        return true;
    }
  }
}

uint8_t parse_text(uint8_t* dest, uint8_t dest_size, uint8_t** end) {
  uint8_t count = 0;
  auto store = [&](uint8_t c) {
    if (count < dest_size) {
      dest[count++] = c;
    } else {
      ring_bell();
    }
  };
  for (;;) {
    bool terminator;
    const uint8_t c = next_char(&terminator);
    if (!terminator) {
      store(c);
      continue;
    }
    if (c == kEsc) {
      refuse_esc();
      continue;
    }
    if (c == '?') {
      // Part of the text. When it was just typed the user types on after it;
      // a '?' that fills the line would leave no room for the ending key.
      const bool just_typed = parser.parse_pos + 1 == parser.line_len;
      if (just_typed && parser.line_len == kLineSize) {
        rub_out_echo();
        ring_bell();
        line_remove(parser.parse_pos);
        parser.have_input = false;
        continue;
      }
      ++parser.parse_pos;
      store(c);
      if (just_typed) parser.have_input = false;
      continue;
    }
    if (c == kFf) screen_clear();
    break;  // a blank, CR, LF or ^L ends the text
  }
  if (end) *end = dest + count;
  return count;
}

bool COMND(uint8_t function, const ComndArgs& args, ComndResult* result) {
  ComndResult scratch{};
  if (!result) result = &scratch;
  if (!parser.have_input) fill_line();
  switch (function) {
    case kComndKeyword:
      return parse_keyword(args.table, args.help, &result->value);
    case kComndInputFileSpec:
    case kComndOutputFileSpec:
      return parse_file_spec(args.fcb);
    case kComndConfirm:
      return parse_confirm(&result->handed_back);
    case kComndText:
      result->value = parse_text(args.dest, args.dest_size, &result->text_end);
      return true;
    default:
      dos_display_string("\r\n?Program error   Invalid COMND call");
      return false;
  }
}
