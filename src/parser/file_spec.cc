// The file specification field: drive, name and extension into the first
// 12 bytes of a file control block, with the wildcards '*' and '='.
#include "names/names.h"
#include "parser/line.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

bool illegal() {
  dos_display_string("\r\n?Illegal input file spec");
  return false;
}

}  // namespace

bool parse_file_spec(uint8_t* fcb) {
  TypedName typed;
  typed_name_start(&typed, fcb + kFcbDrive, fcb + kFcbName);
  for (;;) {
    bool terminator;
    const uint8_t c = next_char(&terminator);
    if (terminator) {
      if (c == '?') field_help(" Input file spec (possibly wild) ");
      if (c == kEsc) {
        refuse_esc();
        reparse();
      }
      return typed_name_end(&typed) || illegal();
    }
    if (!typed_name_add(&typed, c)) return illegal();
    if (typed.wild) transfer.group_mode = 0xFF;
  }
}
