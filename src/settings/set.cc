// SET: one subcommand, its value and a confirmation; the setting changes
// only once the value is confirmed.
#include <iterator>
#include <string_view>
#include <utility>

#include "parser/keyword_table.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "platform/speeds.h"
#include "settings/settings.h"
#include "state/state.h"

namespace {

constexpr char kSetHelp[] =
    "\r\nBACKARROW to\r\nBAUD rate\r\nBELL\r\nDEBUG\r\nEND-OF-LINE character"
    "\r\nESCAPE character change\r\nFILE-WARNING\r\nIBM\r\nINCOMPLETE file"
    "\r\nLOCAL-ECHO echoing (half-duplex)\r\nPARITY type";

KEYWORD_TABLE(kOffOnTable, {"OFF", 0}, {"ON", 1});
constexpr char kOffOnHelp[] = "\r\nOFF      ON";

// The numbers run against the order of the words: DISCARD stores 1 and KEEP stores 0. show_status
// tests this setting for exactly 1, so both ends must change together.
KEYWORD_TABLE(kIncompleteTable, {"DISCARD", 1}, {"KEEP", 0});
constexpr char kIncompleteHelp[] = "\r\nDISCARD      KEEP";

// Entries stand in ascending order for the matcher, while the help text below lists the same words
// in another order. A new parity needs both, and a case in parity_text, whose default would
// otherwise call it space.
KEYWORD_TABLE(kParityTable,
              {"EVEN", kParityEven}, {"MARK", kParityMark}, {"NONE", kParityNone},
              {"ODD", kParityOdd}, {"SPACE", kParitySpace});
constexpr char kParityHelp[] = "\r\nNone   Mark   Odd   Even   Space";

KEYWORD_TABLE(kBackarrowTable, {"BACKSPACE", 0}, {"DELETE", 1});
constexpr char kBackarrowHelp[] = "\r\nBACKSPACE      DELETE";

// SET BAUD's keywords: each speed's label up to a '.', in the ascending
// order the matcher needs; the values are the speed codes.
constexpr KeywordSpecs<kBaudCodeCount> baud_keywords() {
  KeywordSpecs<kBaudCodeCount> k{};
  for (uint8_t i = 0; i < kBaudCodeCount; ++i) {
    const std::string_view label = kLineSpeeds[i].label;
    // With no '.' in the label, find returns npos and substr keeps the whole label; a label such
    // as 134.5 would give the keyword 134.
    k.entries[i] = {label.substr(0, label.find('.')), kLineSpeeds[i].code};
  }
  // Insertion sort by text, not by speed: 1200 sorts before 300 because '1' is less than '3'.
  // Whole entries are swapped, so each keyword keeps its own speed code.
  for (size_t i = 1; i < kBaudCodeCount; ++i)
    for (size_t j = i; j > 0 && k.entries[j].text < k.entries[j - 1].text; --j)
      std::swap(k.entries[j], k.entries[j - 1]);
  return k;
}
constexpr auto kBaudKeywords = baud_keywords();
KEYWORD_TABLE_OF(kBaudTable, kBaudKeywords.entries);

// SET BAUD's help: the labels in code order, ten on the first row and the
// rest on an indented second.
constexpr size_t kBaudHelpRow = 10;
// baud_help_size and baud_help both take their separators from here, so the computed size and the
// text written cannot drift apart. Entry 0 gets 2 characters, entry 10 gets 3 and the others get
// 1.
constexpr const char* baud_separator(size_t i) {
  return i == 0 ? "\r\n" : i == kBaudHelpRow ? "\r\n\t" : "\t";
}
constexpr size_t baud_help_size() {
  size_t size = 1;  // the closing NUL
  for (size_t i = 0; i < kBaudCodeCount; ++i)
    size += std::string_view(baud_separator(i)).size() + kLineSpeeds[i].label.size();
  return size;
}
struct BaudHelp {
  char text[baud_help_size()];
};
constexpr BaudHelp baud_help() {
  // Zero-filled at the start, so the one byte the loop leaves unwritten is the closing NUL. As
  // this runs at compile time, writing past the array would stop the build.
  BaudHelp help{};
  size_t at = 0;
  for (size_t i = 0; i < kBaudCodeCount; ++i) {
    for (char c : std::string_view(baud_separator(i))) help.text[at++] = c;
    for (char c : kLineSpeeds[i].label) help.text[at++] = c;
  }
  return help;
}
constexpr BaudHelp kBaudHelp = baud_help();

void not_confirmed() { dos_display_string("\r\n?Not confirmed"); }

// Reads a keyword value and its confirmation into *setting; false (setting
// unchanged) when no entry matched or the confirmation failed.
bool set_value(KeywordTable table, const char* help, uint8_t* setting) {
  ComndArgs args;
  args.table = table;
  args.help = help;
  ComndResult result{};
  // The value waits in result until the line is confirmed. A keyword that does not match returns
  // without a message from here; a failed confirmation prints one.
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

// baud_code() gives a reference, so set_value stores the new code in place. The line is then
// configured from settings.aux_config, and only after a confirmed value.
void set_baud() {
  if (set_value(kBaudTable, kBaudHelp.text, &baud_code()))
    bios_aux_write_config(settings.aux_config);
}

void set_ibm() {
  if (!set_value(kOffOnTable, kOffOnHelp, &settings.ibm_mode)) return;
  // The switch carries three other settings with it. ON gives mark parity, local echo and a
  // backarrow that sends backspace; OFF gives no parity, no echo and delete. Values the user had
  // set before are overwritten, not remembered, so a SET PARITY meant to differ has to come after
  // SET IBM.
  const bool on = settings.ibm_mode != 0;
  settings.parity = on ? kParityMark : kParityNone;
  settings.local_echo = on ? 1 : 0;
  settings.backarrow = on ? 0 : 1;
}

void set_escape() {
  bool terminator;
  const uint8_t c = next_char(&terminator);
  if (c == '?') field_help("\r\nEnter literal value (ex: Cntrl ])  ");
  // A terminator in place of the character means no value was given. The test comes first, so
  // parse_confirm is not called in that case.
  if (terminator || !parse_confirm()) {
    not_confirmed();
    return;
  }
  settings.escape_char = c;
}

// Does not return: restart abandons the command and goes back to the command loop. Callers can
// therefore use it in mid-expression, and link_params.send_eol keeps its old value because it is
// assigned last.
[[noreturn]] void illegal_end_of_line() {
  dos_display_string("\r\nIllegal end-of-line character");
  restart();
}

// Returns only for '0' to '9', so callers need no error check.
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
  // When the next character is no confirmation it arrives in c2 and is taken as the second digit.
  // For 27, c1 gives 2, c2 gives 7, and 2 * 10 + 7 is 27. Two digits reach 99 at most, which fits
  // the uint8_t.
  if (!parse_confirm(&c2)) {
    number = static_cast<uint8_t>(number * 10 + digit_value(c2));
    if (!parse_confirm()) illegal_end_of_line();
  }
  if (!parse_confirm()) illegal_end_of_line();
  // Two digits can still spell 32 to 99, so the range is checked on the finished number. The limit
  // also keeps STATUS's ^ notation, which adds 64, between '@' and '_'.
  if (number > 31) illegal_end_of_line();
  link_params.send_eol = number;
}

struct SetSubcommand {
  std::string_view keyword;
  void (*run)();
};
// In ascending order of keyword; each keyword's value is its entry's index.
constexpr SetSubcommand kSubcommands[] = {
    {"BACKARROW", set_backarrow},   {"BAUD", set_baud},
    {"BELL", set_bell},             {"DEBUG", set_debug},
    {"END-OF-LINE", set_end_of_line}, {"ESCAPE", set_escape},
    {"FILE-WARNING", set_file_warning}, {"IBM", set_ibm},
    {"INCOMPLETE", set_incomplete}, {"LOCAL-ECHO", set_local_echo},
    {"PARITY", set_parity},
};
// The keyword values are generated from the positions in kSubcommands, so a new subcommand needs
// only one entry there, in its alphabetical place, plus a line in kSetHelp.
constexpr auto kSetKeywords = keywords_by_index(kSubcommands);
KEYWORD_TABLE_OF(kSetTable, kSetKeywords.entries);

}  // namespace

bool set_command() {
  ComndArgs args;
  args.table = kSetTable;
  args.help = kSetHelp;
  ComndResult result{};
  if (!COMND(kComndKeyword, args, &result) || result.value >= std::size(kSubcommands)) return false;
  kSubcommands[result.value].run();
  // True once a subcommand has run, even if it left its setting unchanged: it has printed its own
  // message, and false would make run_one_command add a second "?Not confirmed".
  return true;
}
