// The host's packet exchange: the timer's length, reading and answering
// packets, and the sender's wait for each acknowledgement.
#include "server/exchange.h"

#include <cstdio>

#include "link/link.h"
#include "platform/server_line.h"
#include "send/send_file.h"
#include "server/server.h"
#include "state/state.h"

ServerConfig server_config = {".", 0, 10};
ServerTransfer server_transfer = {kDefaultTimeout, {}, 0, 0};

namespace {

// The packet being sent, kept apart from packet_data, which replies overwrite.
struct Outgoing {
  uint8_t type;
  uint8_t data[kMaxPacketData];
  uint16_t len;
};
Outgoing out;

void put_packet() {
  for (uint16_t i = 0; i < out.len; ++i) packet_data[i] = out.data[i];
  pkt_num = transfer.seq;
  pkt_len = out.len;
  spack(out.type);
}

// The transfer given up with an E packet of `text` to the peer.
bool give_up(const char* text, Served* end, const char** why) {
  server_send_error(transfer.seq, text);
  *end = Served::kFailed;
  *why = text;
  return false;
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

void server_send_nak(uint16_t seq) {
  ++server_log.resends;
  pkt_num = seq;
  pkt_len = 0;
  spack('N');
}

const char* server_peer_error() {
  static char text[kMaxPacketData + 1];
  const uint16_t n = pkt_len < kMaxPacketData ? pkt_len : kMaxPacketData;
  for (uint16_t i = 0; i < n; ++i) text[i] = static_cast<char>(packet_data[i]);
  text[n] = 0;
  return text;
}

const char* line_gone_reason() {
  static char text[64];
  const uint32_t idle = server_line_idle();
  if (idle == 0) return "the line closed";
  snprintf(text, sizeof text, "nothing read for %u s", static_cast<unsigned>(idle));
  return text;
}

bool server_exchange(uint8_t type, const uint8_t* data, uint16_t len, Served* end, const char** why) {
  out.type = type;
  out.len = len;
  for (uint16_t i = 0; i < len; ++i) out.data[i] = data[i];
  put_packet();
  // The packet is on the line: the next one's data is encoded while the
  // peer takes it, so that its acknowledgement is answered at once.
  if (type == 'D') encode_ahead();
  uint16_t misses = 0;
  for (;;) {
    server_timer_start(server_transfer.timeout);
    uint8_t reply;
    for (;;) {
      if (!server_read_packet(&reply)) break;  // late or damaged: send again
      if (reply == 'Y' && pkt_num == transfer.seq) return true;
      if (reply == 'N' && type != 'S' && pkt_num == next_seq(transfer.seq)) {
        pkt_len = 0;  // the peer asks for the next packet: this one arrived
        return true;
      }
      if (reply == 'N' && pkt_num == transfer.seq) break;
      if (reply == 'Y' || reply == 'N') continue;  // stale: keep waiting
      if (reply == 'E') {
        *end = Served::kFailed;
        *why = server_peer_error();
        return false;
      }
      // The peer had every file and its B; only the B's answer was lost.
      if (type == 'B' && (reply == 'S' || reply == 'R' || reply == 'G')) {
        server_transfer.next_request = reply;
        *end = Served::kNext;
        *why = nullptr;
        return false;
      }
      return give_up(kUnexpected, end, why);
    }
    if (server_line_gone()) {
      *end = Served::kGone;
      *why = line_gone_reason();
      return false;
    }
    if (++misses >= server_config.tries) return give_up(kGaveUp, end, why);
    ++server_log.resends;
    put_packet();
  }
}
