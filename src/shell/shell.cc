#include "shell/shell.h"

#include <iterator>

#include "commands/commands.h"
#include "display/display.h"
#include "host/host.h"
#include "parser/keyword_table.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "state/state.h"
#include "terminal/connect.h"

namespace {

constexpr char kPrompt[] = "Quodle-86>";
constexpr char kBanner[] = "PELWA/Tobrick Heath/Zenith Z-100 Quodle-86 - ver 1.20\r\n";

// Entry values are indexes into kHandlers.
KEYWORD_TABLE(kCommandTable,
              {"BYE", 0}, {"CONNECT", 1}, {"EXIT", 2}, {"FINISH", 3}, {"HELP", 4},
              {"LOGOUT", 5}, {"RECEIVE", 6}, {"SEND", 7}, {"SET", 8}, {"STATUS", 9});

constexpr CommandHandler kHandlers[] = {
    bye_command,     connect_command, exit_command, finish_command, help_command,
    logout_command,  receive_command, send_command, set_command,    status_command,
};
// Checks at compile time that both arrays have the same length and that entry i holds value i. It
// cannot tell whether the right handler sits in a slot, so insert a command at the same position
// in both and renumber the values after it.
constexpr bool handlers_follow_table() {
  if (std::size(kHandlers) != std::size(kCommandTable_entries)) return false;
  for (size_t i = 0; i < std::size(kCommandTable_entries); ++i)
    if (kCommandTable_entries[i].value != i) return false;
  return true;
}
static_assert(handlers_follow_table(), "command table values index kHandlers");

// The program's exit status: in batch use (keys from a file or a pipe) 1
// once any command has failed, for the script that ran it; a session at a
// terminal ends with 0, as the user saw each failure on the screen.
int exit_status;

void note_failure() {
  if (!dos_keys_scripted()) return;
  exit_status = 1;
  platform_set_exit_status(exit_status);
}

// Parses and runs one command from the reparse point on; true when the
// program is to end.
bool run_one_command(KeywordTable table, const char* help, const CommandHandler* handlers,
                     uint16_t count) {
  ComndArgs args;
  args.table = table;
  args.help = help;
  ComndResult result{};
  // The count guards the handlers array, since the table and the array come in as separate
  // arguments.
  if (!COMND(kComndKeyword, args, &result) || result.value >= count) {
    dos_display_string("\r\n?Unregonized command");
    note_failure();
    return false;
  }
  // A handler can return true, its line being confirmed, and still have failed in its work; it
  // reports that through command_failed. The flag is cleared first so that an earlier failure is
  // not charged to this command.
  command_failed = 0;
  const bool done = handlers[result.value]();
  if (!done) dos_display_string("\r\n?Not confirmed");
  if (!done || command_failed) note_failure();
  command_failed = 0;
  // An exit request counts only when the handler also returned true.
  return done && exit_requested != 0;
}

}  // namespace

const KeywordTable command_table = kCommandTable;

const char command_help_text[] =
    "\r\nBYE to host (LOGOUT) and exit to DOS"
    "\r\nCONNECT to host on selected port"
    "\r\nEXIT to DOS"
    "\r\nFINISH running Quodle on the host"
    "\r\nHELP by giving this message"
    "\r\nLOGOUT the host"
    "\r\nRECEIVE file from host"
    "\r\nSEND file to host"
    "\r\nSET a parameter"
    "\r\nSTATUS of Quodle";

bool exit_command() {
  if (!parse_confirm()) return false;
  // Only raises the flag; the loop ends when run_one_command sees it after this handler returns.
  exit_requested = 1;
  return true;
}

bool help_command() {
  if (!parse_confirm()) return false;
  dos_display_string(command_help_text);
  return true;
}

void run_command_loop(KeywordTable table, const char* help, const CommandHandler* handlers,
                      uint16_t count) {
  for (;;) {
    command_prompt(kPrompt);
    // reparse and restart come back here from any depth of the parse.
    setjmp(reparse_point);
    if (parser.refused) {  // a restart after "?Invalid command"
      parser.refused = false;
      note_failure();
    }
    if (run_one_command(table, help, handlers, count)) return;
  }
}

void command_loop() {
  run_command_loop(command_table, command_help_text, kHandlers, std::size(kHandlers));
}

int quodle_main() {
  // Comes before the steps that fill program state, such as reading the line's configuration into
  // settings.aux_config below.
  reset_program_state();
  exit_status = 0;
  platform_set_exit_status(exit_status);
  screen_clear();
  screen_home();
  dos_display_string(kBanner);
  dos_show_console_warnings();
  dos_set_dta(dta);
  bios_aux_read_config(settings.aux_config);
  command_loop();
  return exit_status;
}
