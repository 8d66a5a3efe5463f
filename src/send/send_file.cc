// Reading the outgoing file record by record and encoding it for D packets.
#include "send/send_file.h"

#include <cstring>

#include "display/display.h"
#include "link/link.h"
#include "names/names.h"
#include "platform/platform.h"
#include "send/send.h"
#include "state/state.h"

namespace {

constexpr uint8_t kCtrlZ = 0x1A;
// The encoder needs room for one prefixed pair per packet, and the longest
// packet's data must fit encode_buffer and packet_data.
constexpr uint8_t kMinMaxLen = 6;
constexpr uint8_t kMaxMaxLen = 94;
constexpr char kReadFailed[] = "?Unable to read file";

// True when nothing but ^Z is left unread in the current record, from
// `from` to its `end`.
bool only_ctrl_z_left(const uint8_t* from, const uint8_t* end) {
  for (; from < end; ++from)
    if (*from != kCtrlZ) return false;
  return true;
}

}  // namespace

uint8_t fcb_name_text(uint8_t* out) { return names_sent_text(fcb + kFcbName, out); }

void abandon_send_file(const char* text) {
  show_error_text(text);
  pkt_num = transfer.seq;
  send_error_packet(text);
  dos_close(fcb);
  transfer.state = 'A';
}

bool open_file_for_sending() {
  outgoing.first_record = true;
  outgoing.at_eof = false;
  outgoing.ahead = false;
  memset(fcb + kFcbCurBlock, 0, 4);  // current block and record size
  fcb[kFcbCurRecord] = 0;
  memset(fcb + kFcbRandRecord, 0, 4);
  if (dos_open(fcb) != kDosOk) return false;
  outgoing.left = fcb_file_size(fcb);
  return true;
}

void rewind_send_file() {
  outgoing.ahead = false;
  fcb[kFcbCurRecord] = 0;
  outgoing.at_eof = false;
  outgoing.first_record = true;
}

bool open_send_file() {
  if (open_file_for_sending()) return true;
  abandon_send_file("?Unable to open file");
  return false;
}

Load read_next_record() {
  if (outgoing.at_eof) return Load::kEnd;
  record_ptr = dta;
  const uint16_t expected = outgoing.left <= kRecordSize ? static_cast<uint16_t>(outgoing.left) : kRecordSize;
  uint16_t got = 0;
  dos_seq_read(fcb, &got);
  // Fewer bytes than the size promised: an I/O error or a file that shrank.
  // Sending the record anyway would send bytes the file does not hold.
  if (got < expected) {
    if (!outgoing.deferring) abandon_send_file(kReadFailed);
    return Load::kFailed;
  }
  record_left = expected;
  outgoing.left -= expected;
  if (outgoing.left == 0) outgoing.at_eof = true;
  outgoing.first_record = false;
  return Load::kLoaded;
}

Encode encode_file_data() {
  if (outgoing.first_record && read_next_record() == Load::kFailed) return Encode::kFailed;
  uint8_t max_len = link_params.send_max_len;
  if (max_len < kMinMaxLen) max_len = kMinMaxLen;
  if (max_len > kMaxMaxLen) max_len = kMaxMaxLen;
  const uint8_t quote = link_params.send_quote;
  // The record's place in locals while the packet is filled, back in the
  // globals around the read that moves it.
  uint8_t* in = record_ptr;
  uint8_t* end = in + record_left;
  int budget = max_len - 5;
  uint8_t n = 0;
  for (;;) {
    if (--budget < 0) break;
    if (in == end) {
      record_ptr = in;
      record_left = 0;
      const Load r = read_next_record();
      if (r == Load::kFailed) return Encode::kFailed;
      in = record_ptr;
      end = in + record_left;
      if (r == Load::kEnd) {
        if (n == 0) return Encode::kEnd;
        break;
      }
    }
    const uint8_t b = *in++;
    const uint8_t low = b & 0x7F;
    if (low < 0x20 || low == 0x7F) {
      // A run of ^Z that ends the file is padding, not data.
      if (b == kCtrlZ && outgoing.at_eof && only_ctrl_z_left(in, end)) {
        end = in;
        break;
      }
      --budget;
      encode_buffer[n++] = quote;
      encode_buffer[n++] = static_cast<uint8_t>((low ^ 0x40) | (b & 0x80));
    } else if (low == quote) {
      --budget;
      encode_buffer[n++] = quote;
      encode_buffer[n++] = b;
    } else {
      encode_buffer[n++] = b;
    }
  }
  record_ptr = in;
  record_left = static_cast<uint16_t>(end - in);
  outgoing.next_data_len = n;
  return Encode::kData;
}

void encode_ahead() {
  outgoing.deferring = true;
  outgoing.ahead_result = static_cast<uint8_t>(encode_file_data());
  outgoing.deferring = false;
  outgoing.ahead = true;
}

Encode take_encoded() {
  if (!outgoing.ahead) return encode_file_data();
  outgoing.ahead = false;
  const Encode e = static_cast<Encode>(outgoing.ahead_result);
  if (e == Encode::kFailed) abandon_send_file(kReadFailed);
  return e;
}

bool find_next_group_file() {
  if (transfer.interrupt_flag == 'Z' || !transfer.group_mode) {
    transfer.group_mode = 0;
    return false;
  }
  copy_bytes(search_fcb, fcb, kFcbSize);
  if (dos_search_next(fcb) != kDosOk) {
    transfer.group_mode = 0;
    return false;
  }
  adopt_found_entry();
  return true;
}

NextFile next_group_file() {
  if (!find_next_group_file()) return NextFile::kNone;
  return open_send_file() ? NextFile::kOpened : NextFile::kFailed;
}
