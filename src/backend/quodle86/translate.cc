#include "backend/quodle86/translate.h"

#include "backend/quodle86/ansi.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCan = 0x18;

// CSI n ; m H for the row and column bytes of ESC Y (32 is row/column 0;
// a byte below 32 is row/column 0 too).
size_t cursor_sequence(uint8_t row, uint8_t column, char* out) {
  auto position = [](uint8_t b) { return b < 32 ? 0u : b - 32u; };
  return ansi_cursor(position(row), position(column), out);
}

}  // namespace

void translator_reset(ConsoleTranslator* t) {
  t->state = kTrNormal;
  t->row = 0;
}

size_t translate_byte(ConsoleTranslator* t, uint8_t c, char* out) {
  if (c == kCan) {  // abandons a sequence, here and in the terminal
    translator_reset(t);
    out[0] = static_cast<char>(kCan);
    return 1;
  }
  switch (t->state) {
    case kTrEscape:
      switch (c) {
        case 'Y':
          t->state = kTrCursorRow;
          return 0;
        case 'K':
        case 'H':
        case 'J':
          t->state = kTrNormal;
          out[0] = static_cast<char>(kEsc);
          out[1] = '[';
          out[2] = static_cast<char>(c);
          return 3;
        case kEsc:  // the first ESC was alone; hold the new one
          out[0] = static_cast<char>(kEsc);
          return 1;
        default:
          t->state = kTrNormal;
          out[0] = static_cast<char>(kEsc);
          out[1] = static_cast<char>(c);
          return 2;
      }
    case kTrCursorRow:
      t->row = c;
      t->state = kTrCursorColumn;
      return 0;
    case kTrCursorColumn:
      t->state = kTrNormal;
      return cursor_sequence(t->row, c, out);
    default:
      if (c == kEsc) {
        t->state = kTrEscape;
        return 0;
      }
      out[0] = static_cast<char>(c);
      return 1;
  }
}

size_t render_key_echo(uint8_t key, char* out) {
  switch (key) {
    case 0x08:  // BS: the cursor steps back; the parser blanks the column
    case '\r':
    case '\n':
      out[0] = static_cast<char>(key);
      return 1;
    case 0x15:  // ^U: the parser redraws the prompt
    case 0x0C:  // ^L: the parser clears the screen
      return 0;
    default:
      out[0] = key >= 0x20 && key < 0x7F ? static_cast<char>(key) : ' ';
      return 1;
  }
}
