// RECEIVE at the prompt: reads the optional remote name, then runs the
// receive states.
#include "commands/commands.h"
#include "display/display.h"
#include "parser/parser.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "state/state.h"

namespace {

// Reads the remote file name; false after a message when it cannot go into
// one packet.
bool read_remote_name(uint16_t* length) {
  ComndArgs args;
  args.dest = packet_data;
  args.dest_size = kPacketDataSize;
  ComndResult result{};
  if (!COMND(kComndText, args, &result)) return false;
  if (result.value > kMaxRemoteName) {
    dos_display_string("\r\n?Remote file name too long, at most 91 characters");
    return false;
  }
  *length = result.value;
  return true;
}

}  // namespace

bool receive_command() {
  uint16_t name_len = 0;
  if (!read_remote_name(&name_len)) return false;
  receive_transfer(name_len);
  return true;
}
