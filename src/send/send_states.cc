// The sender's states S, F, D, Z and B. Each pass counts a try, sends the
// state's packet and waits for one reply; an acknowledgement advances to the
// next packet, anything else leaves the state for the next pass to resend.
#include "send/send_states.h"

#include "display/display.h"
#include "link/link.h"
#include "platform/platform.h"
#include "send/send.h"
#include "send/send_file.h"
#include "state/state.h"

namespace {

constexpr uint8_t kInitTries = 16;  // S: the host may be slow to start serving
constexpr uint8_t kTries = 5;       // F, D, Z, B

// The data of the D packet being sent, for its resends, while encode_buffer
// takes the next packet's.
uint8_t sending_data[kEncodeBufferSize];
uint8_t sending_len;

// Counts a try against the limit; false (state 'A') when none is left.
bool take_try(uint8_t limit) {
  if (transfer.numtry >= limit) {
    show_error_text("?Unable to receive an acknowledgement from the host");
    transfer.state = 'A';
    return false;
  }
  ++transfer.numtry;
  return true;
}

// Sends the packet built in packet_data and waits for the reply. True when
// it acknowledges the current packet: a 'Y' with its number or, where
// `nak_next` allows it, a NAK for the next number. A NAK for the current
// number asks for the packet again. A 'Y' or 'N' for any other number is a
// stale duplicate of an earlier reply: it is passed over and the wait goes
// on, so that one late reply does not make every later packet go twice.
// 'E' and unknown types end the transfer.
bool send_exchange(uint8_t type, bool nak_next) {
  pkt_num = transfer.seq;
  if (!spack(type)) {
    transfer.state = 'A';
    return false;
  }
  // The packet is on the line: the next one's data is encoded while the
  // receiver takes it, so that its acknowledgement is answered at once.
  if (type == 'D' && transfer.numtry == 1) encode_ahead();
  const uint16_t next = next_seq(transfer.seq);
  for (;;) {
    uint8_t reply;
    if (!rpack(&reply)) return false;
    switch (reply) {
      case 'Y':
        if (pkt_num != transfer.seq) continue;
        return true;
      case 'N':
        if (pkt_num != transfer.seq && pkt_num != next) continue;
        show_retry_count(++transfer.retry_count);
        return nak_next && pkt_num == next;
      case 'E':
        show_error_packet();
        return false;
      default:
        transfer.state = 'A';
        return false;
    }
  }
}

void send_advance() {
  transfer.seq = next_seq(transfer.seq);
  ++transfer.packet_count;
  transfer.oldtry = transfer.numtry;
  transfer.numtry = 0;
}

// The next packet's data decides between D, Z and the end of the transfer.
void encode_next() {
  switch (take_encoded()) {
    case Encode::kData: transfer.state = 'D'; break;
    case Encode::kEnd: transfer.state = 'Z'; break;
    case Encode::kFailed: break;  // already reported, state 'A'
  }
}


}  // namespace

void send_init_state() {
  if (!take_try(kInitTries)) return;
  pkt_len = send_init_data(packet_data);
  if (!send_exchange('S', false)) return;
  send_advance();
  apply_init_data(packet_data, pkt_len);
  transfer.state = 'F';
  open_send_file();  // on failure the state is already 'A'
}

void send_file_state() {
  if (!take_try(kTries)) return;
  transfer.interrupt_flag = 0;
  pkt_len = fcb_name_text(packet_data);
  goto_file_name();
  for (uint16_t i = 0; i < pkt_len; ++i) dos_display_char(packet_data[i]);
  if (!send_exchange('F', true)) return;
  send_advance();
  rewind_send_file();
  encode_next();
}

void send_data_state() {
  if (transfer.interrupt_flag != 0) {
    transfer.state = 'Z';
    return;
  }
  const bool first_try = transfer.numtry == 0;
  if (!take_try(kTries)) return;
  if (first_try) {
    copy_bytes(encode_buffer, sending_data, outgoing.next_data_len);
    sending_len = outgoing.next_data_len;
  }
  copy_bytes(sending_data, packet_data, sending_len);
  pkt_len = sending_len;
  if (!send_exchange('D', true)) return;
  send_advance();
  // The receiver asks in the ACK's data to skip the file ('X') or the group ('Z').
  if (pkt_len == 1 && (packet_data[0] == 'X' || packet_data[0] == 'Z')) {
    transfer.interrupt_flag = packet_data[0];
    transfer.state = 'Z';
    return;
  }
  encode_next();
}

void send_eof_state() {
  if (!take_try(kTries)) return;
  // 'D' asks the receiver to discard the partly sent file.
  pkt_len = 0;
  if (transfer.interrupt_flag != 0) packet_data[pkt_len++] = 'D';
  if (!send_exchange('Z', true)) return;
  send_advance();
  dos_close(fcb);
  switch (next_group_file()) {
    case NextFile::kOpened:
      transfer.state = 'F';
      if (transfer.interrupt_flag == 'X') clear_interrupt_ack();
      transfer.interrupt_flag = 0;
      break;
    case NextFile::kNone: transfer.state = 'B'; break;
    case NextFile::kFailed: break;  // already reported, state 'A'
  }
}

void send_break_state() {
  if (!take_try(kTries)) return;
  pkt_len = 0;
  if (!send_exchange('B', true)) return;
  send_advance();
  transfer.state = 'C';
}
