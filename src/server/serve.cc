// The pieces every served exchange shares: the timer's length, reading and
// answering packets, and the dispatch of a packet that arrives at the prompt.
#include <cstdio>

#include "link/link.h"
#include "platform/server_line.h"
#include "receive/receive.h"
#include "server/server.h"
#include "state/state.h"

ServerConfig server_config = {".", 0, 10};
ServerTransfer server_transfer = {kDefaultTimeout, {}, 0, 0};

namespace {

Served generic_command() {
  const uint16_t seq = pkt_num;
  const uint8_t letter = pkt_len >= 1 ? packet_data[0] : 0;
  switch (letter) {
    case 'F':
      server_send_ack(seq);
      return Served::kFinish;
    case 'L':
      server_send_ack(seq);
      return Served::kLogout;
    default:
      log_refused("command", packet_data, pkt_len, "?Unknown server command");
      server_send_error(seq, "?Unknown server command");
      return Served::kDone;
  }
}

Served send_request() {
  const char* error = nullptr;
  const uint16_t seq = pkt_num;
  // The name is copied: the transfer reuses packet_data at once.
  uint8_t name[kMaxPacketData];
  const uint16_t len = pkt_len;
  for (uint16_t i = 0; i < len; ++i) name[i] = packet_data[i];
  Served s = send_files(name, len, false, 0, &error);
  if (error) server_send_error(seq, error);
  return s;
}

}  // namespace

void start_transfer() {
  reset_send_params();
  transfer = TransferState{};
  server_transfer.last_end.received = false;
  server_transfer.timeout = server_config.timeout ? server_config.timeout : kDefaultTimeout;
}

void take_peer_timeout(const uint8_t* data, uint16_t len) {
  if (server_config.timeout || len < 2) return;
  const uint8_t t = unchar(data[1]);
  server_transfer.timeout = t ? t : kDefaultTimeout;
}

bool server_read_packet(uint8_t* type) { return rpack_quiet(type); }

void server_send_error(uint16_t seq, const char* text) {
  pkt_num = seq;
  send_error_packet(text);
}

void server_send_ack(uint16_t seq, const uint8_t* data, uint16_t len) {
  for (uint16_t i = 0; i < len; ++i) packet_data[i] = data[i];
  pkt_num = seq;
  pkt_len = len;
  spack('Y');
}

const char* line_gone_reason() {
  static char text[64];
  const uint32_t idle = server_line_idle();
  if (idle == 0) return "the line closed";
  snprintf(text, sizeof text, "nothing read for %u s", static_cast<unsigned>(idle));
  return text;
}

void server_on_end() {
  release_incoming_file();
  log_interrupted(server_end_signal());
}

Served serve_packet(uint8_t type) {
  // The repeated B of the batch just received: its answer was lost.
  if (type == 'B' && server_transfer.last_end.received && pkt_num == server_transfer.last_end.seq) {
    server_send_ack(pkt_num);
    return Served::kIgnored;
  }
  Served s;
  for (;;) {
    start_transfer();
    switch (type) {
      case 'S': s = receive_files(); break;
      case 'R': s = send_request(); break;
      case 'G': s = generic_command(); break;
      default: s = Served::kIgnored; break;
    }
    if (s != Served::kNext) break;
    type = server_transfer.next_request;  // the last transfer is over; its peer asks anew
  }
  server_timer_stop();
  return s;
}
