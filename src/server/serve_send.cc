// The host as sender: S, then F, D... and Z for every file found, then B.
// Each packet is sent until it is acknowledged: again at once after a NAK
// for it or a damaged reply, again after the timer ran out. A reply to an
// earlier packet is a stale duplicate: the host keeps waiting (within the
// same timer) instead of sending again, so duplicates never multiply.
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "names/names.h"
#include "platform/server_line.h"
#include "platform/platform.h"
#include "send/send_file.h"
#include "server/exchange.h"
#include "server/server.h"
#include "state/state.h"

namespace {

bool file_open;

// The text of a refusal that names the name refused, for the prompt.
char refusal[kMaxPacketData + 64];

// Ends the transfer: the file closed, the peer told with `text` (if any),
// the file's record written with `reason`.
Served end_with(Served s, const char* text, const char* reason) {
  if (file_open) dos_close(fcb);
  file_open = false;
  if (text) server_send_error(transfer.seq, text);
  log_end("failed", reason ? reason : text);
  return s;
}

// Sends the packet and waits for its acknowledgement (server_exchange);
// when the transfer is over instead, the file is closed and its record
// written, unless a new request came in place of the final B's answer.
bool exchange(uint8_t type, const uint8_t* data, uint16_t len, Served* end) {
  const char* why = nullptr;
  if (server_exchange(type, data, len, end, &why)) return true;
  if (*end != Served::kNext) end_with(*end, nullptr, why);
  return false;
}

void server_advance() {
  transfer.seq = next_seq(transfer.seq);
  ++transfer.packet_count;
  ++server_log.packets;
}

// The file bytes that `len` characters of encoded data carry: a prefix and
// the character after it are one byte. A trailing ^Z run the encoder left
// out is in no packet, and so never counted.
uint16_t data_bytes(const uint8_t* data, uint16_t len) {
  uint16_t bytes = 0;
  for (uint16_t i = 0; i < len; i += data[i] == link_params.send_quote ? 2 : 1) ++bytes;
  return bytes;
}

// Sends one file (fcb open): F, its data, Z. *skip takes the peer's request
// to skip the file ('X') or the rest of the group ('Z').
bool send_one_file(uint8_t* skip, Served* end) {
  uint8_t name[kFormTextSize];
  const uint8_t n = names_sent_text(fcb + kFcbName, name);
  log_begin("send", name, n);
  char stored[256];
  if (files_entry_name(fcb, stored, sizeof stored)) log_stored(stored);
  if (!exchange('F', name, n, end)) return false;
  server_advance();
  rewind_send_file();
  *skip = 0;
  Encode e;
  while ((e = take_encoded()) == Encode::kData) {
    const uint16_t bytes = data_bytes(encode_buffer, outgoing.next_data_len);
    if (!exchange('D', encode_buffer, outgoing.next_data_len, end)) return false;
    server_advance();
    server_log.bytes += bytes;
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
  if (!exchange('Z', &discard, *skip ? 1 : 0, end)) return false;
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
  log_begin_sent(fcb + kFcbName);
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

// True when a name of `names` before `before` also finds the file in fcb:
// it went out (or was passed over) with that name's files.
bool found_before(const uint8_t* names, uint16_t before) {
  uint16_t at = 0, start, n;
  while (next_name(names, before, true, &at, &start, &n))
    if (request_finds(names + start, n, fcb + kFcbName)) return true;
  return false;
}

// The files of every name, each name's group after the other's, each file
// once however many of the names find it. A file that cannot be opened is
// passed over, logged and counted in server_transfer.send_skipped; when
// none could be opened, the peer is told.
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
    for (bool found = true; found; found = find_next_group_file()) {
      if (several && found_before(names, start)) continue;
      if (!open_file_for_sending()) {
        skip_unopenable();
        continue;
      }
      file_open = true;
      uint8_t skip;
      if (!send_one_file(&skip, &end)) return end;
      sent = true;
      transfer.interrupt_flag = skip == 'Z' ? 'Z' : 0;
    }
  }
  if (!sent && server_transfer.send_skipped > 0)
    return end_with(Served::kFailed, kUnableToOpen, nullptr);
  if (!exchange('B', nullptr, 0, &end)) return end;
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
  log_group_begin(names, len, group);
  log_begin("send", names, len);  // the request's record, should the S fail
  Served end = Served::kDone;
  uint8_t init[8];
  const uint8_t init_len = send_init_data(init);
  if (exchange('S', init, init_len, &end)) {
    apply_init_data(packet_data, pkt_len);
    take_peer_timeout(packet_data, pkt_len);
    server_advance();
    end = send_all(names, len, several);
  }
  server_log.open = false;
  log_group_end(end == Served::kDone || end == Served::kNext ? kLogCompleted : "failed", nullptr);
  return end;
}
