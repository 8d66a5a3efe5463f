// RECEIVE and the receive state machine: R takes the host's Send-Init, F
// waits for a file header or the end of the batch, D for data or the end of
// the file. Every accepted packet is answered with Y, a bad or missing one
// with N, and a duplicate of the previous packet is acknowledged again.
#include "receive/receive.h"

#include "display/display.h"
#include "link/link.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

// Try limits: reads per state, and re-acknowledgements per duplicate type.
constexpr uint8_t kInitTries = 16;
constexpr uint8_t kFileTries = 5;
constexpr uint8_t kDataTries = 5;
constexpr uint8_t kEofTries = 5;

constexpr const char kNoInit[] = "?Unable to receive initiate";
constexpr const char kNoFileName[] = "?Unable to receive file name";
constexpr const char kNoData[] = "?Unable to receive data";
constexpr const char kNoEof[] = "?Unable to receive end of file";

void fail_with(const char* message) {
  show_error_text(message);
  abort_transfer();
}

// Sends a Y packet numbered pkt_num with the pkt_len bytes of packet_data.
void receive_send_ack() {
  if (!spack('Y')) abort_transfer();
}

void receive_send_empty_ack() {
  pkt_len = 0;
  receive_send_ack();
}

// The first steps of every turn: count a try against the state's limit and
// read one packet; a failed read is answered with N.
bool receive_read_packet(uint8_t limit, const char* message, uint8_t* type) {
  if (transfer.numtry >= limit) {
    fail_with(message);
    return false;
  }
  ++transfer.numtry;
  if (!rpack(type)) {
    send_nak();
    return false;
  }
  return true;
}

// A packet that is not the one expected: the previous one again means our
// acknowledgement was lost, so it is acknowledged again (with our Send-Init
// data for a repeated S); any other number gets N.
void ack_duplicate(uint8_t limit, const char* message, bool with_init) {
  if (transfer.oldtry >= limit) {
    fail_with(message);
    return;
  }
  ++transfer.oldtry;
  if (pkt_num != prev_seq(transfer.seq)) {
    send_nak();
    return;
  }
  ++transfer.retry_count;
  show_retry_count(transfer.retry_count);
  transfer.numtry = 0;
  pkt_len = with_init ? send_init_data(packet_data) : 0;
  receive_send_ack();
}

// True for the packet with the expected number; any other gets N.
bool is_expected() {
  if (pkt_num == transfer.seq) return true;
  send_nak();
  return false;
}

// Takes the expected packet: the next number is expected and it counts.
void accept_packet() {
  transfer.seq = next_seq(transfer.seq);
  ++transfer.packet_count;
}

// The packet that moves the transfer on is taken: the tries start afresh in
// the next state, and an empty Y tells the sender.
void enter_state(uint8_t state) {
  transfer.oldtry = transfer.numtry;
  transfer.numtry = 0;
  transfer.state = state;
  receive_send_empty_ack();
}

// E, or a type no state expects, ends the transfer; an E's text is shown.
void end_on(uint8_t type) {
  if (type == 'E') show_error_packet();
  abort_transfer();
}

void show_outcome(bool success) {
  if (!success)
    show_status(kFailed);
  else
    show_status(transfer.interrupt_flag != 0 ? kInterrupted : kCompleted);
  transfer_screen_end();
  if (!success || transfer.interrupt_flag != 0 || transfer.bit7_lost) command_failed = 1;
  if (settings.bell) {
    dos_display_char(0x07);
    dos_display_char(0x07);
  }
  goto_park_position();
}

}  // namespace

void send_nak() {
  pkt_num = transfer.seq;
  pkt_len = 0;
  if (!spack('N')) abort_transfer();
}

void abort_transfer() { transfer.state = 'A'; }

void receive_init_state() {
  uint8_t type;
  if (!receive_read_packet(kInitTries, kNoInit, &type)) return;
  switch (type) {
    case 'S':
      // An S of any number is taken; its number sets the count from here.
      transfer.oldtry = transfer.numtry;
      transfer.numtry = 0;
      transfer.seq = next_seq(pkt_num);
      ++transfer.packet_count;
      apply_init_data(packet_data, pkt_len);
      pkt_len = send_init_data(packet_data);
      transfer.state = 'F';
      receive_send_ack();
      break;
    default:
      end_on(type);
  }
}

void receive_file_state() {
  uint8_t type;
  if (!receive_read_packet(kFileTries, kNoFileName, &type)) return;
  switch (type) {
    case 'S':
      ack_duplicate(kInitTries, kNoInit, true);
      break;
    case 'Z':
      ack_duplicate(kEofTries, kNoEof, false);
      break;
    case 'F':
      if (!is_expected()) break;
      accept_packet();
      if (!create_incoming_file()) {
        abort_transfer();
        break;
      }
      reset_record_buffer();
      enter_state('D');
      break;
    case 'B':
      if (!is_expected()) break;
      transfer.state = 'C';
      receive_send_empty_ack();
      break;
    default:
      end_on(type);
  }
}

void receive_data_state() {
  uint8_t type;
  if (!receive_read_packet(kDataTries, kNoData, &type)) return;
  switch (type) {
    case 'D':
      if (pkt_num != transfer.seq) {
        ack_duplicate(kDataTries, kNoData, false);
        break;
      }
      accept_packet();
      transfer.oldtry = transfer.numtry;
      // After ^X or ^Z the data is dropped; the Y tells the sender why.
      if (transfer.interrupt_flag == 0 && !decode_to_file(pkt_len)) {
        abort_transfer();
        break;
      }
      transfer.numtry = 0;
      pkt_len = 0;
      if (transfer.interrupt_flag != 0) {
        packet_data[0] = transfer.interrupt_flag;
        pkt_len = 1;
      }
      receive_send_ack();
      break;
    case 'F':
      ack_duplicate(kFileTries, kNoFileName, false);
      break;
    case 'Z':
      if (!is_expected()) break;
      accept_packet();
      if (!end_incoming_file()) {
        abort_transfer();
        break;
      }
      enter_state('F');
      break;
    default:
      end_on(type);
  }
}

void receive_transfer(uint16_t name_len) {
  transfer_screen();
  incoming.open = false;
  transfer.bit7_lost = 0;
  if (name_len > 0) {
    goto_file_name();
    for (uint16_t i = 0; i < name_len; ++i) dos_display_char(packet_data[i]);
    pkt_num = 0;
    pkt_len = name_len;
    // What came before the request is no answer to it. Without a name the
    // host's S may already be waiting, and is kept.
    bios_aux_discard();
    if (!spack('R')) {
      transfer_screen_end();
      return;
    }
  }

  transfer.packet_count = 0;
  transfer.retry_count = 0;
  transfer.seq = 0;
  transfer.numtry = 0;
  transfer.interrupt_flag = 0;
  show_retry_count(transfer.retry_count);
  transfer.state = 'R';

  for (;;) {
    show_status(kReceiving);
    show_packet_count(transfer.packet_count);
    switch (transfer.state) {
      case 'R':
        receive_init_state();
        continue;
      case 'F':
        receive_file_state();
        continue;
      case 'D':
        receive_data_state();
        continue;
      case 'C':
        show_outcome(true);
        return;
      default:
        // A failure in state D that was not a failed write leaves the file
        // open: give it up as INCOMPLETE says.
        release_incoming_file();
        show_outcome(false);
        return;
    }
  }
}
