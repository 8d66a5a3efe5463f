// SEND at the prompt: reads the file specification, finds its first match
// and runs the transfer.
#include "commands/commands.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "send/send.h"
#include "state/state.h"

bool send_command() {
  ComndArgs spec;
  spec.fcb = fcb;
  ComndResult result;
  if (!COMND(kComndInputFileSpec, spec, &result)) return false;
  if (!COMND(kComndConfirm, ComndArgs{}, &result)) return false;
  if (dos_search_first(fcb) != kDosOk) {
    dos_display_string("\r\n?Unable to find file");
    return false;
  }
  if (transfer.group_mode) adopt_found_entry();
  send_transfer();
  return true;
}
