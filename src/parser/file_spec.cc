// The file specification field: drive, name and extension into the first
// 12 bytes of a file control block, with the wildcards '*' and '='.
#include <cstring>

#include "parser/line.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

constexpr int kNameSize = 8;
constexpr int kExtSize = 3;

// Punctuation accepted in names besides the range '0' to 'z'.
constexpr char kPunctuation[] = "$&#@!%'()-<>{}_\\^~|`";

bool accepted(uint8_t c) {
  if (c >= '0' && c <= 'z' && c != ':' && c != '=') return true;
  return memchr(kPunctuation, c, sizeof kPunctuation - 1) != nullptr;
}

uint8_t fold(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

bool illegal() {
  dos_display_string("\r\n?Illegal input file spec");
  return false;
}

// Where the field stands: characters counted in the name and in the
// extension (counted beyond their room, so that the end can refuse them).
struct SpecCursor {
  uint8_t* fcb;
  uint8_t name_count;
  uint8_t ext_count;
  bool dot;

  void put(uint8_t c) {
    if (!dot) {
      if (name_count < kNameSize) fcb[kFcbName + name_count] = c;
      ++name_count;
    } else {
      if (ext_count < kExtSize) fcb[kFcbExt + ext_count] = c;
      ++ext_count;
    }
  }
};

}  // namespace

bool parse_file_spec(uint8_t* fcb) {
  fcb[kFcbDrive] = 0;
  memset(fcb + kFcbName, ' ', kNameSize + kExtSize);
  SpecCursor at{fcb, 0, 0, false};
  for (;;) {
    bool terminator;
    const uint8_t c = next_char(&terminator);
    if (terminator) {
      if (c == '?') field_help(" Input file spec (possibly wild) ");
      if (c == kEsc) {
        refuse_esc();
        reparse();
      }
      if (at.name_count == 0) return illegal();
      if (!at.dot && at.name_count > kNameSize) return illegal();
      if (at.ext_count > kExtSize) return illegal();
      return true;
    }
    switch (c) {
      case '.':
        if (at.name_count == 0 || at.name_count > kNameSize || at.dot) return illegal();
        at.dot = true;
        break;
      case ':':
        // The one character stored so far names the drive: 'A' is 1.
        if (at.dot || at.name_count != 1) return illegal();
        fcb[kFcbDrive] = static_cast<uint8_t>(fcb[kFcbName] - 64);
        fcb[kFcbName] = ' ';
        at.name_count = 0;
        break;
      case '*':
        if (!at.dot) {
          if (at.name_count >= kNameSize) return illegal();
          while (at.name_count < kNameSize) at.put('?');
        } else if (at.ext_count < kExtSize) {
          while (at.ext_count < kExtSize) at.put('?');
        } else {
          ++at.ext_count;  // a '*' in a full extension overfills it
        }
        transfer.group_mode = 0xFF;
        break;
      case '=':
        at.put('?');
        transfer.group_mode = 0xFF;
        break;
      default:
        if (!accepted(c)) return illegal();
        at.put(fold(c));
        break;
    }
  }
}
