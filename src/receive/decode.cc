// Received data back into file bytes, one 128-byte record at a time through
// dta, and the end of an incoming file: ^Z at its exact length, or deleted.
#include "display/display.h"
#include "link/link.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "state/state.h"

namespace {

// The E packet's text after a failed write, unless the policy names another.
constexpr char kWriteFailed[] = "?Unable to receive data";

constexpr uint8_t kCtrlZ = 0x1A;
constexpr uint8_t kCtlBit = 0x40;
constexpr const char kCloseFailed[] = "?Unable to close file";

// The incoming file is closed for good: kept, or discarded when `remove`
// (a file it was to replace then stays). False when keeping it failed.
bool close_incoming_file(bool remove) {
  incoming.open = false;
  if (remove) {
    files_discard(fcb);
    return true;
  }
  return dos_close(fcb) == kDosOk;
}

// Writes the `held` bytes at the start of dta as the file's last record:
// NUL filler behind them, which the lowered size cuts off again at the
// close. Nothing is written for 0. The result of the write.
uint8_t write_last_record(uint16_t held) {
  if (held == 0) return kDosOk;
  for (uint16_t i = held; i < kRecordSize; ++i) dta[i] = 0;
  const uint8_t result = dos_seq_write(fcb);
  if (result == kDosOk) fcb_set_file_size(fcb, fcb_file_size(fcb) - (kRecordSize - held));
  return result;
}

// A write that failed with `result`: the file given up, the sender and the
// user told.
void write_failed(uint8_t result) {
  discard_incomplete();
  show_error_text(result == kDosWriteDiskFull ? "?Disk full" : "Record length exceeds size of buffer");
}

}  // namespace

bool decode_to_file(uint16_t length) {
  if (length > kMaxPacketData) length = kMaxPacketData;
  const uint8_t quote = link_params.recv_quote;
  // The record's place in locals while the packet is decoded, back in the
  // globals before a write and at the end.
  uint8_t* out = record_ptr;
  uint16_t left = record_left;
  uint16_t i = 0;
  while (i < length) {
    // A full record goes out only when another byte arrives for it.
    if (left == 0) {
      record_ptr = out;
      record_left = 0;
      if (!write_record()) return false;
      out = record_ptr;
      left = record_left;
    }
    uint8_t c = packet_data[i++];
    if (c == quote) {
      // A lone prefix at the end of the data stands before nothing: it
      // gives the byte a NUL would have given.
      const uint8_t d = i < length ? packet_data[i++] : 0;
      c = (d & 0x7F) == quote ? d : static_cast<uint8_t>(((d & 0x7F) ^ kCtlBit) | (d & 0x80));
    }
    *out++ = c;
    --left;
  }
  record_ptr = out;
  record_left = left;
  return true;
}

bool write_record() {
  uint8_t result = dos_seq_write(fcb);
  if (result == kDosOk) {
    record_ptr = dta;
    record_left = kRecordSize;
    return true;
  }
  write_failed(result);
  return false;
}

void discard_incomplete() {
  close_incoming_file(settings.incomplete == 1);
  send_error_packet(incoming.policy.write_error_text ? incoming.policy.write_error_text : kWriteFailed);
}

void release_incoming_file() {
  if (!incoming.open) return;
  // Under KEEP the bytes still in the record buffer were acknowledged too:
  // the kept file holds them. Should that write fail, it keeps the records
  // before them.
  if (settings.incomplete != 1) write_last_record(kRecordSize - record_left);
  close_incoming_file(settings.incomplete == 1);
}

bool end_incoming_file() {
  bool discard_requested = pkt_len == 1 && packet_data[0] == 'D';
  if (transfer.interrupt_flag != 0 || discard_requested) {
    close_incoming_file(true);
    // ^X skips this file only; ^Z stays set for the rest of the batch.
    if (transfer.interrupt_flag == 'X') {
      clear_interrupt_ack();
      transfer.interrupt_flag = 0;
    }
    return true;
  }

  uint16_t held = kRecordSize - record_left;
  if (held == kRecordSize) {
    if (!write_record()) return false;
    held = 0;
  }
  // The last record: the data and one ^Z.
  if (incoming.policy.ends_with_ctrl_z) dta[held++] = kCtrlZ;
  const uint8_t result = write_last_record(held);
  if (result != kDosOk) {
    write_failed(result);
    return false;
  }
  if (!close_incoming_file(false)) {
    show_error_text(kCloseFailed);
    send_error_packet(kCloseFailed);
    return false;
  }
  return true;
}
