// SET: one subcommand, its value and a confirmation; the setting changes
// only once the value is confirmed.
#include <iterator>

#include "parser/keyword_table.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "state/state.h"

namespace {

// Subcommand values index kSubcommands.
KEYWORD_TABLE(kSetTable,
              {"BACKARROW", 0}, {"BAUD", 1}, {"BELL", 2}, {"DEBUG", 3}, {"END-OF-LINE", 4},
              {"ESCAPE", 5}, {"FILE-WARNING", 6}, {"IBM", 7}, {"INCOMPLETE", 8},
              {"LOCAL-ECHO", 9}, {"PARITY", 10});
constexpr char kSetHelp[] =
    "\r\nBACKARROW to\r\nBAUD rate\r\nBELL\r\nDEBUG\r\nEND-OF-LINE character"
    "\r\nESCAPE character change\r\nFILE-WARNING\r\nIBM\r\nINCOMPLETE file"
    "\r\nLOCAL-ECHO echoing (half-duplex)\r\nPARITY type";

KEYWORD_TABLE(kOffOnTable, {"OFF", 0}, {"ON", 1});
constexpr char kOffOnHelp[] = "\r\nOFF      ON";

KEYWORD_TABLE(kIncompleteTable, {"DISCARD", 1}, {"KEEP", 0});
constexpr char kIncompleteHelp[] = "\r\nDISCARD      KEEP";

KEYWORD_TABLE(kParityTable,
              {"EVEN", kParityEven}, {"MARK", kParityMark}, {"NONE", kParityNone},
              {"ODD", kParityOdd}, {"SPACE", kParitySpace});
constexpr char kParityHelp[] = "\r\nNone   Mark   Odd   Even   Space";

KEYWORD_TABLE(kBackarrowTable, {"BACKSPACE", 0}, {"DELETE", 1});
constexpr char kBackarrowHelp[] = "\r\nBACKSPACE      DELETE";

// Values are the line's speed codes.
KEYWORD_TABLE(kBaudTable,
              {"110", 3}, {"1200", 8}, {"134", 4}, {"150", 5}, {"1800", 9}, {"19200", 14},
              {"2000", 10}, {"2400", 11}, {"300", 6}, {"38400", 15}, {"45", 0}, {"4800", 12},
              {"50", 1}, {"600", 7}, {"75", 2}, {"9600", 13});
constexpr char kBaudHelp[] =
    "\r\n45.5\t50\t75\t110\t134.5\t150\t300\t600\t1200\t1800"
    "\r\n\t2000\t2400\t4800\t9600\t19200\t38400";

void not_confirmed() { dos_display_string("\r\n?Not confirmed"); }

// Reads a keyword value and its confirmation into *setting; false (setting
// unchanged) when no entry matched or the confirmation failed.
bool set_value(KeywordTable table, const char* help, uint8_t* setting) {
  ComndArgs args;
  args.table = table;
  args.help = help;
  ComndResult result{};
  if (!COMND(kComndKeyword, args, &result)) return false;
  if (!parse_confirm()) {
    not_confirmed();
    return false;
  }
  *setting = static_cast<uint8_t>(result.value);
  return true;
}

void set_backarrow() { set_value(kBackarrowTable, kBackarrowHelp, &settings.backarrow); }
void set_bell() { set_value(kOffOnTable, kOffOnHelp, &settings.bell); }
void set_debug() { set_value(kOffOnTable, kOffOnHelp, &settings.debug); }
void set_file_warning() { set_value(kOffOnTable, kOffOnHelp, &settings.file_warning); }
void set_incomplete() { set_value(kIncompleteTable, kIncompleteHelp, &settings.incomplete); }
void set_local_echo() { set_value(kOffOnTable, kOffOnHelp, &settings.local_echo); }
void set_parity() { set_value(kParityTable, kParityHelp, &settings.parity); }

void set_baud() {
  if (set_value(kBaudTable, kBaudHelp, &baud_code())) bios_aux_write_config(settings.aux_config);
}

void set_ibm() {
  if (!set_value(kOffOnTable, kOffOnHelp, &settings.ibm_mode)) return;
  const bool on = settings.ibm_mode != 0;
  settings.parity = on ? kParityMark : kParityNone;
  settings.local_echo = on ? 1 : 0;
  settings.backarrow = on ? 0 : 1;
}

void set_escape() {
  bool terminator;
  const uint8_t c = next_char(&terminator);
  if (c == '?') field_help("\r\nEnter literal value (ex: Cntrl ])  ");
  if (terminator || !parse_confirm()) {
    not_confirmed();
    return;
  }
  settings.escape_char = c;
}

[[noreturn]] void illegal_end_of_line() {
  dos_display_string("\r\nIllegal end-of-line character");
  restart();
}

uint8_t digit_value(uint8_t c) {
  if (c < '0' || c > '9') illegal_end_of_line();
  return static_cast<uint8_t>(c - '0');
}

// One or two decimal digits, 0 to 31, and nothing after them.
void set_end_of_line() {
  bool terminator;
  const uint8_t c1 = next_char(&terminator);
  if (c1 == '?') field_help("\r\nDecimal digit between 0 and 31");
  if (terminator) illegal_end_of_line();
  uint8_t number = digit_value(c1);
  uint8_t c2;
  if (!parse_confirm(&c2)) {
    number = static_cast<uint8_t>(number * 10 + digit_value(c2));
    if (!parse_confirm()) illegal_end_of_line();
  }
  if (!parse_confirm()) illegal_end_of_line();
  if (number > 31) illegal_end_of_line();
  link_params.send_eol = number;
}

constexpr void (*kSubcommands[])() = {
    set_backarrow, set_baud, set_bell,   set_debug,      set_end_of_line, set_escape,
    set_file_warning, set_ibm, set_incomplete, set_local_echo, set_parity,
};
static_assert(std::size(kSubcommands) == std::size(kSetTable_entries));

}  // namespace

bool set_command() {
  ComndArgs args;
  args.table = kSetTable;
  args.help = kSetHelp;
  ComndResult result{};
  if (!COMND(kComndKeyword, args, &result) || result.value >= std::size(kSubcommands)) return false;
  kSubcommands[result.value]();
  return true;
}
