// The host commands: a G packet with a single command letter, sent again
// until the host acknowledges or the tries run out. No transfer screen:
// messages appear below the command line.
#include "host/host.h"

#include "display/display.h"
#include "link/link.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

const char kLogoutFailed[] = "\r\n?Unable to tell host to logout";
const char kFinishFailed[] = "\r\n?Unable to tell host that session is finished";

}  // namespace

bool send_generic_command(uint8_t letter, const char* message) {
  transfer.numtry = 0;
  bios_aux_discard();  // what came before the first G is no answer to it
  for (;;) {
    if (transfer.numtry >= kGenericTries) {
      dos_display_string(message);
      return false;
    }
    ++transfer.numtry;
    // A reply overwrites packet_data, so the packet is built for every try.
    pkt_num = 0;
    pkt_len = 1;
    packet_data[0] = letter;
    if (!spack('G')) {
      dos_display_string(message);
      return false;
    }
    uint8_t type;
    if (!rpack_quiet(&type)) continue;
    if (type == 'Y') return true;
    if (type == 'E') {
      print_packet_text();
      return false;
    }
  }
}

bool finish_command() {
  if (!parse_confirm()) return false;
  if (!send_generic_command('F', kFinishFailed)) command_failed = 1;
  return true;
}

bool logout_command() {
  if (!parse_confirm()) return false;
  if (!send_generic_command('L', kLogoutFailed)) command_failed = 1;
  return true;
}

bool bye_command() {
  if (!parse_confirm()) return false;
  if (send_generic_command('L', kLogoutFailed))
    exit_requested = 1;
  else
    command_failed = 1;
  return true;
}
