// A whole SEND against a receiving peer played by the input. The files to
// send (one, or two as a wildcard group) come from the input, and so does
// the peer's Send-Init data. The peer is a correct receiver; at every turn
// the input picks its answer to the packet just sent: an acknowledgement,
// a NAK of it, a NAK of the next packet (which acknowledges it), a line of
// noise, an acknowledgement with the wrong number, an E packet, a request
// to skip the file or the group, or keys typed; in the wild mode also any
// bytes at all.
//
// Checked: no crash; the program stops for input only when the input is
// used up; every file the peer took whole holds the sender's file (up to
// the ^Z padding of its last record); a transfer shown "Completed    "
// delivered every file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "send/send.h"
#include "state/state.h"
#include "support/packets.h"

namespace {

enum : uint8_t {
  kGroup = 1,     // SEND F?.DAT: two files
  kWild = 2,      // the input may put any bytes on the line
  kIbm = 4,       // SET IBM ON: every reply is followed by an XON
  kOwnInit = 8,   // the peer's Send-Init data comes from the input
  kParity = 16,   // SET PARITY EVEN
};

struct Source {
  const char* name;   // on the disk
  const char* fname;  // as the F packet must carry it
  std::string bytes;
};

struct Taken {
  std::string name;
  std::string bytes;
  bool ended = false;     // its Z arrived without a discard request
  bool discarded = false;
};

FuzzInput* in;
uint8_t flags;
std::vector<Source> sources;
std::vector<Taken> taken;
int expected;          // number of the packet the peer waits for
uint8_t quote;         // the prefix the peer asked for
std::string init;      // the peer's Send-Init data
bool got_break;
bool interrupt_keys;

// The packet with the expected number is taken.
void take(const TestPacket& p) {
  switch (p.type) {
    case 'F': taken.push_back({p.data, "", false, false}); break;
    case 'D':
      if (!taken.empty()) decode_data(p.data, quote, &taken.back().bytes);
      break;
    case 'Z':
      if (!taken.empty()) {
        taken.back().discarded = p.data == "D";
        taken.back().ended = !taken.back().discarded;
      }
      break;
    case 'B': got_break = true; break;
  }
  expected = (expected + 1) % 64;
}

std::string no_soh(std::string s) {
  for (char& c : s)
    if (c == '\x01') c = '~';
  return s;
}

// One move of the peer; false when it put nothing on the line or keyboard.
bool move(const TestPacket* p) {
  const uint8_t action = in->byte();
  std::string out;
  if (flags & kWild && (action & 15) == 15) {
    out = in->take(in->byte());
  } else if ((action & 7) == 5) {
    const std::string k = in->take(1 + ((action >> 3) & 3));
    if (k.find('\x18') != std::string::npos || k.find('\x1a') != std::string::npos) interrupt_keys = true;
    fake_type(k);
    return !k.empty();
  } else if (!p || (action & 7) == 3) {
    out = no_soh(in->take((action >> 3) & 15)) + "\r";
  } else if (p->seq != expected) {
    // The previous packet again: its acknowledgement was lost.
    out = p->seq == (expected + 63) % 64 ? make_packet('Y', p->seq, p->type == 'S' ? init : "")
                                         : make_packet('N', expected);
  } else {
    switch (action & 7) {
      case 1: out = make_packet('N', p->seq); break;
      case 2:
        if (p->type == 'S') {
          out = make_packet('N', p->seq);
          break;
        }
        take(*p);
        out = make_packet('N', expected);
        break;
      case 4: out = make_packet('Y', (p->seq + 5) % 64); break;
      case 6: out = make_packet('E', p->seq, "peer gives up"); break;
      case 7:
        if (p->type == 'D') {
          take(*p);
          out = make_packet('Y', p->seq, (action & 8) ? "Z" : "X");
          break;
        }
        [[fallthrough]];
      default:
        take(*p);
        out = make_packet('Y', p->seq, p->type == 'S' ? init : "");
    }
  }
  if (action & 0x40) out = no_soh(in->take(3)) + out;
  if ((flags & kIbm) && !(action & 0x80)) out.push_back('\x11');
  fake_line_feed(out);
  return !out.empty();
}

void peer() {
  std::string line = fake_line_take();
  if (flags & kParity)
    for (char& c : line) c = static_cast<char>(c & 0x7F);
  const std::vector<TestPacket> sent = good_packets(line);
  // The peer answers the last good packet; the program sends one per wait.
  const TestPacket* p = nullptr;
  for (const TestPacket& s : sent)
    if (s.check_ok) p = &s;
  while (!in->empty() && !move(p)) {
  }
}

// The prefix a peer may ask for: a printable character that is no letter
// a sender could confuse with data; anything else is taken as '#'.
uint8_t valid_quote(uint8_t q) { return ((q > 32 && q < 63) || (q > 95 && q < 127)) ? q : '#'; }

// The sender drops a run of ^Z that ends its last record: the bytes taken
// must be the file up to at most that run.
bool same_file(const std::string& file, const std::string& got) {
  if (got.size() > file.size() || file.compare(0, got.size(), got) != 0) return false;
  const size_t last_record = file.empty() ? 0 : (file.size() - 1) / kRecordSize * kRecordSize;
  if (got.size() < last_record) return false;
  for (size_t i = got.size(); i < file.size(); ++i)
    if (file[i] != '\x1a') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  in = &input;
  start_program();
  const std::string disk = fuzz_root() + "/send";
  fresh_dir(disk);
  FUZZ_CHECK(files_map_drive(0, disk.c_str()), disk);

  flags = input.byte();
  settings.ibm_mode = (flags & kIbm) ? 1 : 0;
  settings.parity = (flags & kParity) ? kParityEven : kParityNone;
  init = "p% @-#";
  if (flags & kOwnInit) {
    init = input.take(6);
    if (!(flags & kWild) && init.size() == 6) init[5] = static_cast<char>(valid_quote(init[5]));
  }
  quote = init.size() >= 6 ? static_cast<uint8_t>(init[5]) : '#';

  sources.clear();
  sources.push_back({"F1.DAT", "F1.DAT", ""});
  if (flags & kGroup) sources.push_back({"F2.DAT", "F2.DAT", ""});
  for (Source& s : sources) {
    const size_t len = input.byte() | (input.byte() & 7) << 8;
    s.bytes = input.take(len);
    write_file(disk + "/" + s.name, s.bytes);
  }
  taken.clear();
  expected = 0;
  got_break = interrupt_keys = false;

  memcpy(fcb + kFcbName, (flags & kGroup) ? "F?      DAT" : "F1      DAT", 11);
  FUZZ_CHECK(dos_search_first(fcb) == kDosOk, "");
  if (flags & kGroup) {
    transfer.group_mode = 0xFF;
    adopt_found_entry();
  }
  fake_set_peer(peer);
  const bool ended = fake_run(send_transfer);
  if (!ended) FUZZ_CHECK(input.empty(), "the program waits, the peer has more to say");

  // With parity the peer sees seven bits: its checks are not meaningful.
  if ((flags & (kWild | kParity)) == 0) {
    for (size_t i = 0; i < taken.size(); ++i) {
      if (!taken[i].ended) continue;
      FUZZ_CHECK(i < sources.size(), "more files than were sent");
      FUZZ_CHECK(taken[i].name == sources[i].fname, printable(taken[i].name));
      FUZZ_CHECK(same_file(sources[i].bytes, taken[i].bytes),
                 printable(taken[i].bytes) + " / " + printable(sources[i].bytes));
    }
    if (ended && transfer.state == 'C') {
      FUZZ_CHECK(got_break, "completed without B");
      FUZZ_CHECK(fake_console().rfind(kCompleted) != std::string::npos ||
                     fake_console().rfind(kInterrupted) != std::string::npos,
                 "");
      if (transfer.interrupt_flag == 0 && !interrupt_keys) {
        FUZZ_CHECK(taken.size() == sources.size(), std::to_string(taken.size()));
        for (const Taken& t : taken) FUZZ_CHECK(t.ended || t.discarded, t.name);
      }
    }
  }
  files_reset();
  return 0;
}
