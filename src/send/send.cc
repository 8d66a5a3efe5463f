// SEND: finds the first file matching the name typed, draws the transfer
// screen, runs the send states to their end and shows the outcome.
#include "send/send.h"

#include "display/display.h"
#include "platform/platform.h"
#include "send/send_file.h"
#include "send/send_states.h"
#include "state/state.h"

namespace {

// The driver loop: status word and packet count, then the current state's
// handler, until the state is none of S F D Z B.
void run_send_states() {
  for (;;) {
    show_status(kSending);
    show_packet_count(transfer.packet_count);
    switch (transfer.state) {
      case 'D': send_data_state(); break;
      case 'F': send_file_state(); break;
      case 'Z': send_eof_state(); break;
      case 'S': send_init_state(); break;
      case 'B': send_break_state(); break;
      default: return;
    }
  }
}

}  // namespace

void send_transfer() {
  transfer_screen();
  transfer.seq = 0;
  transfer.numtry = 0;
  transfer.packet_count = 0;
  transfer.retry_count = 0;
  transfer.bit7_lost = 0;
  show_retry_count(0);
  transfer.state = 'S';
  bios_aux_discard();  // a greeting or an echo is no reply to our Send-Init
  run_send_states();
  if (transfer.state == 'C')
    show_status(transfer.interrupt_flag == 0 ? kCompleted : kInterrupted);
  else
    show_status(kFailed);
  transfer_screen_end();
  if (transfer.state != 'C' || transfer.interrupt_flag != 0 || transfer.bit7_lost) command_failed = 1;
  if (settings.bell) dos_display_string("\x07\x07");
  goto_park_position();
}
