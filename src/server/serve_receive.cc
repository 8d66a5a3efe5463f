// The host as receiver. After the peer's S it expects F (a file) or B (the
// end), then D (data) until Z (the end of the file). A packet with the
// previous number is a repeat whose acknowledgement was lost: it is
// acknowledged again and written once. A packet that does not come in time,
// or comes damaged, is asked for again with a NAK of the expected number.
#include <cstdio>

#include "display/display.h"
#include "link/link.h"
#include "names/names.h"
#include "platform/server_line.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "server/exchange.h"
#include "server/server.h"
#include "state/state.h"

namespace {

// The host keeps exactly the bytes sent, and its E packet after a failed
// write names the cause, since it has no screen to explain it on.
constexpr ReceivePolicy kServerReceivePolicy = {false, "?Host disk full or write error: file not saved"};

void ack_with_init(uint16_t seq) {
  pkt_num = seq;
  pkt_len = send_init_data(packet_data);
  spack('Y');
}

Served give_up(const char* text) {
  release_incoming_file();
  server_send_error(transfer.seq, text);
  log_end("failed", text);
  return Served::kFailed;
}

// The bytes of the incoming file so far: its records written and the one
// being filled.
uint32_t bytes_held() { return fcb_file_size(fcb) + (kRecordSize - record_left); }

// F in state F: the file is named and created; false after an E packet.
bool open_incoming() {
  log_begin("receive", packet_data, pkt_len);
  uint8_t guess[kFormLen];
  const char* error = choose_incoming_name(guess);
  if (!error) {
    log_stored_form(guess);  // until the file takes its name at its end
    for (int i = kFcbCurBlock; i < kFcbSize; ++i) fcb[i] = 0;
    if (files_create_incoming(fcb) == kDosOk) {
      incoming.open = true;
      reset_record_buffer();
      return true;
    }
    // The cause the file services gave ("Read-only file system"), as the
    // program's own E packet names it.
    static char cannot[kMaxPacketData + 1];
    snprintf(cannot, sizeof cannot, "?Host cannot create the file: %s", files_create_failure());
    error = cannot;
  }
  server_send_error(pkt_num, error);
  log_end("refused", error);
  return false;
}

}  // namespace

Served receive_files() {
  incoming = IncomingFile{false, kServerReceivePolicy};
  apply_init_data(packet_data, pkt_len);
  take_peer_timeout(packet_data, pkt_len);
  transfer.seq = next_seq(pkt_num);
  transfer.state = 'F';
  ack_with_init(pkt_num);
  log_begin("receive", nullptr, 0);  // the batch's record, until an F names a file

  uint16_t misses = 0;
  for (;;) {
    server_timer_start(server_transfer.timeout);
    uint8_t type;
    if (!server_read_packet(&type)) {
      if (server_line_gone()) {
        release_incoming_file();
        log_end("failed", line_gone_reason());
        return Served::kGone;
      }
      if (++misses >= server_config.tries) return give_up(kGaveUp);
      server_send_nak(transfer.seq);
      continue;
    }
    if (type == 'E') {
      release_incoming_file();
      log_end("failed", server_peer_error());
      return Served::kFailed;
    }
    if (pkt_num == prev_seq(transfer.seq) && (type == 'S' || type == 'F' || type == 'D' || type == 'Z')) {
      ++server_log.resends;
      if (type == 'S')
        ack_with_init(pkt_num);
      else
        server_send_ack(pkt_num);
      continue;
    }
    if (pkt_num != transfer.seq) {
      server_send_nak(transfer.seq);
      continue;
    }
    const uint16_t seq = pkt_num;
    if (transfer.state == 'F' && type == 'F') {
      if (!open_incoming()) return Served::kFailed;
      transfer.state = 'D';
    } else if (transfer.state == 'F' && type == 'B') {
      server_send_ack(seq);
      server_transfer.last_end = {true, seq};
      server_log.open = false;  // the batch's record, if no file came
      return Served::kDone;
    } else if (transfer.state == 'D' && type == 'D') {
      // A failed write has removed the file and sent the E packet.
      if (!decode_to_file(pkt_len)) {
        log_end("failed", kServerReceivePolicy.write_error_text);
        return Served::kFailed;
      }
      server_log.bytes = bytes_held();
    } else if (transfer.state == 'D' && type == 'Z') {
      const bool discard = pkt_len == 1 && packet_data[0] == 'D';
      server_log.bytes = bytes_held();
      if (!end_incoming_file()) {  // the file is gone, the peer has its E
        log_end("failed", "the file could not be written whole");
        return Served::kFailed;
      }
      if (!discard) log_stored_form(fcb + kFcbName);  // the name it took
      ++server_log.packets;
      log_end(discard ? "discarded" : kLogCompleted, discard ? "the sender asked to discard it" : nullptr);
      log_begin("receive", nullptr, 0);  // the batch's record again, until the next F
      transfer.state = 'F';
    } else {
      return give_up(kUnexpected);
    }
    transfer.seq = next_seq(transfer.seq);
    ++transfer.packet_count;
    if (type != 'Z') ++server_log.packets;
    misses = 0;
    server_send_ack(seq);
  }
}

Served wait_for_send() {
  start_transfer();
  uint16_t misses = 0;
  for (;;) {
    server_timer_start(server_transfer.timeout);
    uint8_t type;
    if (server_read_packet(&type)) {
      server_transfer.next_request = type;
      return Served::kNext;
    }
    if (server_line_gone()) return Served::kGone;
    if (++misses >= server_config.tries) {
      server_send_error(0, kGaveUp);
      server_timer_stop();
      return Served::kFailed;
    }
    server_send_nak(0);  // asks again for an S that may have been lost
  }
}
