// The host as sender: S, then F, D... and Z for every file found, then B.
// Each packet is sent until it is acknowledged: again at once after a NAK
// for it or a damaged reply, again after the timer ran out. A reply to an
// earlier packet is a stale duplicate: the host keeps waiting (within the
// same timer) instead of sending again, so duplicates never multiply.
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "platform/server_line.h"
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

// The text of a refusal that names the name refused, for the prompt.
char refusal[kMaxPacketData + 64];

void put_packet() {
  for (uint16_t i = 0; i < out.len; ++i) packet_data[i] = out.data[i];
  pkt_num = transfer.seq;
  pkt_len = out.len;
  spack(out.type);
}

// Ends the transfer: the file closed, the peer told with `text` (if any),
// the file's record written with `reason`.
Served end_with(Served s, const char* text, const char* reason) {
  if (file_open) dos_close(fcb);
  file_open = false;
  if (text) server_send_error(transfer.seq, text);
  log_end("failed", reason ? reason : text);
  return s;
}

// The peer's E text for the log.
const char* peer_error() {
  static char text[kMaxPacketData + 1];
  const uint16_t n = pkt_len < kMaxPacketData ? pkt_len : kMaxPacketData;
  for (uint16_t i = 0; i < n; ++i) text[i] = static_cast<char>(packet_data[i]);
  text[n] = 0;
  return text;
}

// Sends the packet and waits for its acknowledgement. True with the reply's
// data in packet_data and pkt_len; false with *end set when the transfer is
// over (the peer's E, the line gone, the tries used up, or a new request in
// place of the final B's acknowledgement: kNext).
bool server_exchange(uint8_t type, const uint8_t* data, uint16_t len, Served* end) {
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
        *end = end_with(Served::kFailed, nullptr, peer_error());
        return false;
      }
      // The peer had every file and its B; only the B's answer was lost.
      if (type == 'B' && (reply == 'S' || reply == 'R' || reply == 'G')) {
        server_transfer.next_request = reply;
        *end = Served::kNext;
        return false;
      }
      *end = end_with(Served::kFailed, kUnexpected, nullptr);
      return false;
    }
    if (server_line_gone()) {
      *end = end_with(Served::kGone, nullptr, "the line closed");
      return false;
    }
    if (++misses >= server_config.tries) {
      *end = end_with(Served::kFailed, kGaveUp, nullptr);
      return false;
    }
    ++server_log.resends;
    put_packet();
  }
}

void server_advance() {
  transfer.seq = next_seq(transfer.seq);
  ++transfer.packet_count;
  ++server_log.packets;
}

// File bytes taken into packets so far.
uint32_t bytes_taken(uint32_t size) { return size - outgoing.left - record_left; }

// Sends one file (fcb open): F, its data, Z. *skip takes the peer's request
// to skip the file ('X') or the rest of the group ('Z').
bool send_one_file(uint8_t* skip, Served* end) {
  uint8_t name[16];
  const uint8_t n = fcb_name_text(name);
  log_begin("send", name, n);
  char stored[256];
  if (files_entry_name(fcb, stored, sizeof stored)) log_stored(stored);
  const uint32_t size = fcb_file_size(fcb);
  if (!server_exchange('F', name, n, end)) return false;
  server_advance();
  rewind_send_file();
  *skip = 0;
  Encode e;
  while ((e = take_encoded()) == Encode::kData) {
    const uint32_t taken = bytes_taken(size);
    if (!server_exchange('D', encode_buffer, outgoing.next_data_len, end)) return false;
    server_advance();
    server_log.bytes = taken;
    if (pkt_len == 1 && (packet_data[0] == 'X' || packet_data[0] == 'Z')) {
      *skip = packet_data[0];
      break;
    }
  }
  if (e == Encode::kFailed) {  // reported to the peer, file closed
    file_open = false;
    *end = Served::kFailed;
    log_end("failed", "the file could not be read");
    return false;
  }
  // "D" tells the peer to discard the file it has partly received.
  const uint8_t discard = 'D';
  if (!server_exchange('Z', &discard, *skip ? 1 : 0, end)) return false;
  server_advance();
  dos_close(fcb);
  file_open = false;
  log_end(*skip ? "discarded" : kLogCompleted, *skip ? "the receiver asked to skip it" : nullptr);
  return true;
}

// Drops whatever arrives during the delay before the first packet.
bool pause_for(uint16_t seconds) {
  if (seconds == 0) return true;
  server_timer_start(seconds);
  uint8_t c;
  while (port_read_char(&c)) {
  }
  return !server_line_gone();
}

// A found file that cannot be opened: counted, and logged with its reason.
void skip_unopenable() {
  ++server_transfer.send_skipped;
  uint8_t name[16];
  const uint8_t n = fcb_name_text(name);
  log_begin("send", name, n);
  log_end("skipped", files_open_failure());
}

// The next name of `names` from *at on: the rest when not `several`, else
// up to the next blank. False when none is left.
bool next_name(const uint8_t* names, uint16_t len, bool several, uint16_t* at, uint16_t* start,
               uint16_t* n) {
  if (!several) {
    if (*at > 0 || len == 0) return false;
    *start = 0;
    *n = *at = len;
    return true;
  }
  while (*at < len && names[*at] == ' ') ++*at;
  if (*at == len) return false;
  *start = *at;
  while (*at < len && names[*at] != ' ') ++*at;
  *n = static_cast<uint16_t>(*at - *start);
  return true;
}

// Opens the next file of the group that can be opened; those that cannot
// are passed over, logged and counted in server_transfer.send_skipped.
bool open_next_servable() {
  while (find_next_group_file()) {
    if (open_file_for_sending()) return true;
    skip_unopenable();
  }
  return false;
}

// The files of every name, each name's group after the other's. A file that
// cannot be opened is passed over; when none could be, the peer is told.
Served send_all(const uint8_t* names, uint16_t len, bool several) {
  Served end = Served::kDone;
  uint16_t at = 0, start, n;
  bool sent = false;
  while (transfer.interrupt_flag != 'Z' && next_name(names, len, several, &at, &start, &n)) {
    // A lone name's first match is where the check left it; each of several
    // names is looked up again. A file that went away since the check is
    // passed over as one that cannot be opened is.
    const char* error = several ? find_requested(names + start, n) : nullptr;
    if (error) {
      log_refused("send", names + start, n, error);
      server_send_error(transfer.seq, error);
      return Served::kFailed;
    }
    bool opened = open_file_for_sending();
    if (!opened) {
      skip_unopenable();
      opened = open_next_servable();
    }
    while (opened) {
      file_open = true;
      uint8_t skip;
      if (!send_one_file(&skip, &end)) return end;
      sent = true;
      transfer.interrupt_flag = skip == 'Z' ? 'Z' : 0;
      opened = open_next_servable();
    }
  }
  if (!sent && server_transfer.send_skipped > 0)
    return end_with(Served::kFailed, kUnableToOpen, nullptr);
  if (!server_exchange('B', nullptr, 0, &end)) return end;
  server_advance();
  return Served::kDone;
}

}  // namespace

const char* check_send_names(const uint8_t* names, uint16_t len, bool several, bool* group) {
  uint16_t at = 0, start, n;
  int count = 0;
  bool wildcard = false;
  while (next_name(names, len, several, &at, &start, &n)) {
    ++count;
    const char* error = find_requested(names + start, n);
    wildcard = wildcard || transfer.group_mode;
    if (!error) continue;
    log_refused("send", names + start, n, error);
    if (!several) return error;
    snprintf(refusal, sizeof refusal, "%s: %.*s", error, static_cast<int>(n),
             reinterpret_cast<const char*>(names + start));
    return refusal;
  }
  if (count == 0) return "?No such file";
  if (group) *group = count > 1 || wildcard;
  return nullptr;
}


Served send_files(const uint8_t* names, uint16_t len, bool several, uint16_t delay, const char** error) {
  server_transfer.send_skipped = 0;
  // Every transfer starts from the host's own defaults, however it began.
  start_transfer();
  bool group = false;
  *error = check_send_names(names, len, several, &group);
  if (*error) return Served::kFailed;
  if (!pause_for(delay)) return Served::kGone;
  file_open = false;
  log_group_begin();
  log_begin("send", names, len);  // the request's record, should the S fail
  Served end = Served::kDone;
  uint8_t init[8];
  const uint8_t init_len = send_init_data(init);
  if (server_exchange('S', init, init_len, &end)) {
    apply_init_data(packet_data, pkt_len);
    take_peer_timeout(packet_data, pkt_len);
    server_advance();
    end = send_all(names, len, several);
  }
  server_log.open = false;
  if (group) log_group_end(names, len, end == Served::kDone || end == Served::kNext ? kLogCompleted : "failed");
  return end;
}
