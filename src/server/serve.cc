// The dispatch of a packet that starts something at the host: a batch to
// receive, files to send, a server command.
#include "platform/server_line.h"
#include "receive/receive.h"
#include "server/exchange.h"
#include "server/server.h"
#include "state/state.h"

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
