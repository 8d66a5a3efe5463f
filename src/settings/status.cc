// STATUS: every setting that SET changes, one per line.
#include "parser/parser.h"
#include "platform/platform.h"
#include "platform/speeds.h"
#include "settings/settings.h"
#include "state/state.h"

namespace {

const char* parity_text(uint8_t parity) {
  switch (parity) {
    case kParityNone: return "\r\nNo parity";
    case kParityMark: return "\r\nMark parity";
    case kParityEven: return "\r\nEven parity";
    case kParityOdd: return "\r\nOdd parity";
    // Takes kParitySpace and also any value without a case above.
    default: return "\r\nSpace parity";
  }
}

void say(bool on, const char* on_text, const char* off_text) {
  dos_display_string(on ? on_text : off_text);
}

void print_bps(uint32_t value) {
  // The higher digits are printed first by recursion: 9600 goes down through 960 and 96 to 9, then
  // prints 9, 6, 0, 0 on the way back. A value of 0 still prints one digit.
  if (value >= 10) print_bps(value / 10);
  dos_display_char(static_cast<uint8_t>('0' + value % 10));
}

}  // namespace

// A line set to a speed outside the table (by --speed, or before the
// program started) shows that speed as a number.
void show_baud() {
  // This has to be tested before the table lookup, which would show some table speed for any code
  // it is given.
  if (baud_code() == kAuxBaudOther) {
    dos_display_string("\r\nBaud rate is ");
    print_bps(aux_config_bps(settings.aux_config));
    return;
  }
  // Codes above the table's show its last.
  const uint8_t last = kBaudCodeCount - 1;
  const uint8_t code = baud_code() > last ? last : baud_code();
  dos_display_string("\r\nBaud rate is ");
  for (char c : kLineSpeeds[code].label) dos_display_char(static_cast<uint8_t>(c));
}

void show_escape_char() {
  const uint8_t c = settings.escape_char;
  // The signed cast makes 128 to 255 negative, so one comparison covers both groups. Code 29 shows
  // as "Control-]", since 29 + 64 is 93.
  if (static_cast<int8_t>(c) < 32) {  // control characters, and 128 to 255
    dos_display_string("Control-");
    dos_display_char(static_cast<uint8_t>(c + 64));
  } else {
    dos_display_char(c);
  }
}

void show_status() {
  say(settings.local_echo, "\r\nLocal echo on", "\r\nLocal echo off");
  say(settings.ibm_mode, "\r\nIBM on", "\r\nIBM off");
  say(settings.debug, "\r\nDebug mode on", "\r\nDebug mode off");
  say(settings.file_warning, "\r\nFile Warning on", "\r\nFile Warning off");
  dos_display_string(parity_text(settings.parity));
  say(settings.bell, "\r\nRing bell at end of transfer", "\r\nNo bell at end of transfer");
  // Compared with 1 exactly, so any other value reads as keep; the on/off settings above count
  // every nonzero value as on.
  say(settings.incomplete == 1, "\r\nDiscard incoming file if incomplete ",
      "\r\nKeep incoming file if incomplete ");
  say(settings.backarrow == 1, "\r\nBackarrow sends a delete ", "\r\nBackarrow sends a backspace ");
  dos_display_string("\r\nEnd-of-line character is ^");
  // Adding 64 turns a control code into its caret letter: 13 becomes 77, shown as ^M.
  dos_display_char(static_cast<uint8_t>(link_params.send_eol + 64));
  dos_display_string("\r\nEscape character is  ");
  show_escape_char();
  show_baud();
  dos_display_string("\r\n");
}

bool status_command() {
  // Nothing is shown before the confirmation; on false, run_one_command prints the "?Not
  // confirmed".
  if (!parse_confirm()) return false;
  show_status();
  return true;
}
