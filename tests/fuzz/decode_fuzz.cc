// Received data packets into a file: decode_to_file for every packet, then
// the end of the file (end_incoming_file), in a temporary directory, with
// any prefix character, ^X/^Z or a discard request at the end, and a disk
// that fails after some records.
//
// Input: flags, the prefix, the records before the write fault, then
// packets as a length byte and that many data bytes. The file must hold
// exactly the decoded bytes and one ^Z; without the fault nothing may fail,
// and a failed write leaves no file under DISCARD and whole records of the
// decoded bytes under KEEP.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "display/display.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "backend/fake/fake.h"
#include "backend/posix/testing.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "state/state.h"

namespace {

enum : uint8_t {
  kKeep = 1,          // SET INCOMPLETE KEEP
  kDiscardZ = 2,      // the Z packet asks to discard the file
  kInterruptX = 4,    // ^X was typed before the Z packet
  kInterruptZ = 8,    // ^Z was typed before the Z packet
  kWriteFault = 16,   // writes fail once the records below are written
  kFaultNoSpace = 32, // the fault is a full disk, else an I/O error
  kOwnQuote = 64,     // the prefix is the next byte, else '#'
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  start_program();
  const std::string disk = fuzz_root() + "/disk";
  fresh_dir(disk);
  FUZZ_CHECK(files_map_drive(0, disk.c_str()), disk);

  const uint8_t flags = in.byte();
  const uint8_t quote = (flags & kOwnQuote) ? in.byte() : '#';
  const int fault_after = in.byte() % 16;
  link_params.recv_quote = quote;
  settings.incomplete = (flags & kKeep) ? 0 : 1;

  memcpy(fcb + kFcbName, "OUT     DAT", 11);
  FUZZ_CHECK(dos_create(fcb) == kDosOk, "");
  incoming.open = true;
  reset_record_buffer();
  if (flags & kWriteFault) files_inject_write_fault(fault_after, (flags & kFaultNoSpace) ? ENOSPC : EIO);

  std::string expected;
  bool failed = false;
  while (!in.empty() && !failed) {
    uint8_t len = in.byte();
    // A LEN beyond the packet's room is cut by the decoder; give it the room.
    std::string d = in.take(len > kMaxPacketData ? kMaxPacketData : len);
    if (d.size() < kMaxPacketData) len = static_cast<uint8_t>(d.size());
    memcpy(packet_data, d.data(), d.size());
    packet_data[d.size()] = 0;
    decode_data(d, quote, &expected);
    failed = !decode_to_file(len);
  }
  bool removed = false;
  if (!failed) {
    pkt_len = 0;
    if (flags & kDiscardZ) {
      packet_data[0] = 'D';
      pkt_len = 1;
    }
    if (flags & kInterruptX) transfer.interrupt_flag = 'X';
    if (flags & kInterruptZ) transfer.interrupt_flag = 'Z';
    removed = (flags & (kDiscardZ | kInterruptX | kInterruptZ)) != 0;
    failed = !end_incoming_file();
  }
  files_inject_write_fault(0, 0);

  bool exists = false;
  const std::string got = read_file(disk + "/OUT.DAT", &exists);
  FUZZ_CHECK(!incoming.open, "the file was left open");
  FUZZ_CHECK(list_dir(disk).size() <= 1, join(list_dir(disk)));
  if (failed) {
    FUZZ_CHECK(flags & kWriteFault, "a write failed on a good disk");
    FUZZ_CHECK(fake_line_sent().find("?Unable to receive data") != std::string::npos, "no E packet");
    if (settings.incomplete == 1) {
      FUZZ_CHECK(!exists, "DISCARD kept the file");
    } else {
      FUZZ_CHECK(exists, "KEEP lost the file");
      FUZZ_CHECK(got.size() % kRecordSize == 0 && got.size() <= expected.size() &&
                     expected.compare(0, got.size(), got) == 0,
                 printable(got));
    }
  } else if (removed) {
    FUZZ_CHECK(!exists, "a discarded file is still there");
  } else {
    FUZZ_CHECK(exists, "the file is missing");
    FUZZ_CHECK(got == expected + "\x1a", printable(got) + " / " + printable(expected));
  }
  return 0;
}
