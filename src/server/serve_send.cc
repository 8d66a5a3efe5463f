// The host as sender: S, then F, D... and Z for every file found, then B.
// Each packet is sent until it is acknowledged: again at once after a NAK
// for it or a damaged reply, again after the timer ran out. A reply to an
// earlier packet is a stale duplicate: the host keeps waiting (within the
// same timer) instead of sending again, so duplicates never multiply.
#include "link/link.h"
#include "platform/host_line.h"
#include "platform/platform.h"
#include "send/send_file.h"
#include "server/server.h"
#include "state/state.h"

namespace {

// The packet being sent, kept apart from packet_data, which replies overwrite.
struct Outgoing {
  uint8_t type;
  uint8_t data[kMaxPacketData];
  uint16_t len;
};
Outgoing out;

bool file_open;

void put_packet() {
  for (uint16_t i = 0; i < out.len; ++i) packet_data[i] = out.data[i];
  pkt_num = transfer.seq;
  pkt_len = out.len;
  spack(out.type);
}

// Ends the transfer: the file closed, the peer told with `text` (if any).
Served end_with(Served s, const char* text) {
  if (file_open) dos_close(fcb);
  file_open = false;
  if (text) send_error(transfer.seq, text);
  return s;
}

// Sends the packet and waits for its acknowledgement. True with the reply's
// data in packet_data and pkt_len; false with *end set when the transfer is
// over (the peer's E, the line gone, the tries used up).
bool exchange(uint8_t type, const uint8_t* data, uint16_t len, Served* end) {
  out.type = type;
  out.len = len;
  for (uint16_t i = 0; i < len; ++i) out.data[i] = data[i];
  put_packet();
  uint16_t misses = 0;
  for (;;) {
    host_timer_start(transfer_timeout);
    uint8_t reply;
    for (;;) {
      if (!read_packet(&reply)) break;  // late or damaged: send again
      if (reply == 'Y' && pkt_num == transfer.seq) return true;
      if (reply == 'N' && type != 'S' && pkt_num == next_seq(transfer.seq)) {
        pkt_len = 0;  // the peer asks for the next packet: this one arrived
        return true;
      }
      if (reply == 'N' && pkt_num == transfer.seq) break;
      if (reply == 'Y' || reply == 'N') continue;  // stale: keep waiting
      if (reply == 'E') {
        *end = end_with(Served::kFailed, nullptr);
        return false;
      }
      *end = end_with(Served::kFailed, kUnexpected);
      return false;
    }
    if (host_line_gone()) {
      *end = end_with(Served::kGone, nullptr);
      return false;
    }
    if (++misses >= server_config.tries) {
      *end = end_with(Served::kFailed, kGaveUp);
      return false;
    }
    put_packet();
  }
}

void advance() {
  transfer.seq = next_seq(transfer.seq);
  ++transfer.packet_count;
}

// Sends one file (fcb open): F, its data, Z. *skip takes the peer's request
// to skip the file ('X') or the rest of the group ('Z').
bool send_one_file(uint8_t* skip, Served* end) {
  uint8_t name[16];
  const uint8_t n = fcb_name_text(name);
  if (!exchange('F', name, n, end)) return false;
  advance();
  fcb[kFcbCurRecord] = 0;
  at_eof = false;
  first_record = true;
  *skip = 0;
  Encode e;
  while ((e = encode_file_data()) == Encode::kData) {
    if (!exchange('D', encode_buffer, next_data_len, end)) return false;
    advance();
    if (pkt_len == 1 && (packet_data[0] == 'X' || packet_data[0] == 'Z')) {
      *skip = packet_data[0];
      break;
    }
  }
  if (e == Encode::kFailed) {  // reported to the peer, file closed
    file_open = false;
    *end = Served::kFailed;
    return false;
  }
  // "D" tells the peer to discard the file it has partly received.
  const uint8_t discard = 'D';
  if (!exchange('Z', &discard, *skip ? 1 : 0, end)) return false;
  advance();
  dos_close(fcb);
  file_open = false;
  return true;
}

// Opens the next file of the group that can be opened; those that cannot
// are passed over and counted in send_skipped.
bool open_next_servable() {
  while (find_next_group_file()) {
    if (open_file_for_sending()) return true;
    ++send_skipped;
  }
  return false;
}

// Drops whatever arrives during the delay before the first packet.
bool pause_for(uint16_t seconds) {
  if (seconds == 0) return true;
  host_timer_start(seconds);
  uint8_t c;
  while (port_read_char(&c)) {
  }
  return !host_line_gone();
}

}  // namespace

uint16_t send_skipped;

Served send_files(const uint8_t* name, uint16_t len, uint16_t delay, const char** error) {
  send_skipped = 0;
  *error = find_requested(name, len);
  if (*error) return Served::kFailed;
  if (!pause_for(delay)) return Served::kGone;
  file_open = false;
  Served end = Served::kDone;
  uint8_t init[8];
  const uint8_t init_len = send_init_data(init);
  if (!exchange('S', init, init_len, &end)) return end;
  apply_init_data(packet_data, pkt_len);
  take_peer_timeout(packet_data, pkt_len);
  advance();
  // A file that cannot be opened is passed over; with none left to open,
  // the peer is told.
  if (!open_file_for_sending()) {
    ++send_skipped;
    if (!open_next_servable()) return end_with(Served::kFailed, kUnableToOpen);
  }
  file_open = true;
  for (;;) {
    uint8_t skip;
    if (!send_one_file(&skip, &end)) return end;
    transfer.interrupt_flag = skip == 'Z' ? 'Z' : 0;
    if (!open_next_servable()) break;
    file_open = true;
  }
  if (!exchange('B', nullptr, 0, &end)) return end;
  advance();
  return Served::kDone;
}
