// Names sent by the far side into create_incoming_file and the file
// services. The drive is a directory beside another ("outside"); in the
// drive are symbolic links to that directory, to a file in it and to a name
// not yet there, a subdirectory and an ordinary file. After every input
// nothing outside the drive may have changed, no link may have been
// followed, and the drive may hold nothing but ordinary files and what was
// put there.
//
// Input: a sequence of names, each a flags byte, a length byte and the
// name's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "fuzz_support.h"
#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "state/state.h"

namespace {

enum : uint8_t {
  kFileWarning = 1,  // SET FILE-WARNING ON
  kWriteData = 2,    // a record of data before the end of the file
  kKeep = 4,         // SET INCOMPLETE KEEP
  kGiveUp = 8,       // the transfer fails instead of ending the file
  kSearch = 16,      // search the drive for the name (a '?' is a wildcard there)
  kDelete = 32,      // delete the name again
  kOpen = 64,        // open the name and read it
};

std::string root, disk, outside, sibling;  // sibling: an empty directory beside the drive

void prepare() {
  if (root.empty()) {
    root = fuzz_root() + "/names";
    disk = root + "/disk";
    outside = root + "/outside";
    sibling = root + "/sibling";
    fresh_dir(root);
    fresh_dir(sibling);
  }
  make_link_traps(disk, outside);
  write_file(disk + "/EXIST.TXT", "inside");
}

void check_fixture() {
  FUZZ_CHECK(join(list_dir(root)) == "disk outside sibling", join(list_dir(root)));
  FUZZ_CHECK(list_dir(sibling).empty(), join(list_dir(sibling)));
  check_link_traps(disk, outside);
  // Every name has ended or been given up: no temporary file is left.
  for (const std::string& name : list_dir(disk))
    FUZZ_CHECK(name.size() <= 12 && name.rfind(".q86-", 0) != 0, printable(name));
}

void receive_name(uint8_t flags, const std::string& name) {
  settings.file_warning = (flags & kFileWarning) ? 1 : 0;
  settings.incomplete = (flags & kKeep) ? 0 : 1;
  memcpy(packet_data, name.data(), name.size());
  packet_data[name.size()] = 0;
  pkt_len = static_cast<uint16_t>(name.size());
  transfer.interrupt_flag = 0;
  if (create_incoming_file()) {
    FUZZ_CHECK(incoming.open, "");
    reset_record_buffer();
    if (flags & kWriteData) {
      memset(packet_data, 'x', 60);
      FUZZ_CHECK(decode_to_file(60) && decode_to_file(60) && decode_to_file(60), "");
    }
    if (flags & kGiveUp) {
      release_incoming_file();
    } else {
      pkt_len = 0;
      FUZZ_CHECK(end_incoming_file(), "");
    }
    FUZZ_CHECK(!incoming.open, "");
  }
  // The file services with the name as it was turned into the FCB.
  if (flags & kSearch) {
    uint8_t found = dos_search_first(fcb);
    for (int i = 0; found == kDosOk && i < 16; ++i) found = dos_search_next(fcb);
  }
  if (flags & kOpen) {
    if (dos_open(fcb) == kDosOk) {
      while (dos_seq_read(fcb) == kDosOk) {
      }
      dos_close(fcb);
    }
  }
  if (flags & kDelete) dos_delete(fcb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  start_program();
  prepare();
  FUZZ_CHECK(files_map_drive(0, disk.c_str()), disk);
  while (!in.empty()) {
    const uint8_t flags = in.byte();
    const std::string name = in.take(in.byte() % (kMaxPacketData + 1));
    // Names may hold anything but the NUL that rpack puts behind the data.
    receive_name(flags, name);
    check_fixture();
  }
  check_fixture();
  files_reset();
  return 0;
}
