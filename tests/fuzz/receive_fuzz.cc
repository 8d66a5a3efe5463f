// A whole RECEIVE against a sending peer played by the input. The peer is a
// correct sender of one or two files whose names and bytes the input gives;
// at every turn the input picks how the line treats the packet due: sent
// right, after noise, cut short, with a bad checksum, as the previous packet
// again, a line of noise instead, or keys typed (RETURN, ^X, ^Z...). In the
// wild mode the input may also put any bytes on the line.
//
// Checked: no crash; the program stops for input only when the input is
// used up; a transfer shown "Completed    " took every file, each holding
// exactly the bytes sent and one ^Z; whatever the outcome, a file left on
// the disk is such a complete file or, under KEEP, whole records of one;
// nothing else appears on the disk.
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
#include "support/packets.h"

namespace {

enum : uint8_t {
  kKeep = 1,         // SET INCOMPLETE KEEP
  kFileWarning = 2,  // SET FILE-WARNING ON
  kIbm = 4,          // SET IBM ON: every line is followed by an XON
  kTwoFiles = 8,
  kWild = 16,        // the input may put any bytes on the line
  kAskName = 32,     // RECEIVE with a remote name: an R packet goes first
  kOwnInit = 64,     // the peer's Send-Init data comes from the input
};

const char* const kNames[] = {"A.TXT", "LETTER.DOC", "DATA.BIN", "X", "README.1ST", "Z9.Q"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];

struct SentFile {
  std::string name;
  std::string bytes;
  bool discarded = false;  // its Z asked to discard it
  bool ended = false;      // its Z was acknowledged
};

// A Z packet's data that discards its file.
const std::string kDiscard(1, 'D');

struct Packet {
  char type;
  std::string data;
  int file;  // index into files, -1 for S and B
};

FuzzInput* in;
uint8_t flags;
std::vector<SentFile> files;
std::vector<Packet> script;  // S, then F D... Z per file, then B
size_t next;                 // the packet due
int seq;                     // its number
std::string previous;        // the line of the packet before it
bool done;                   // the B packet has been sent
bool stopped;                // the program sent an E packet
bool interrupt_keys;         // ^X or ^Z has been typed

size_t z_of(int file) {
  for (size_t i = next; i < script.size(); ++i)
    if (script[i].type == 'Z' && script[i].file == file) return i;
  return script.size() - 1;
}

// The packet due has been acknowledged by `reply`.
void advance(const TestPacket& reply) {
  const Packet& p = script[next];
  if (p.type == 'B') {
    done = true;
    return;
  }
  seq = (seq + 1) % 64;
  if (p.type == 'Z') {
    files[p.file].ended = true;
    files[p.file].discarded = p.data == kDiscard;
  }
  if (p.type == 'D' && reply.type == 'Y' && (reply.data == "X" || reply.data == "Z")) {
    // Skip the rest of the file, and with 'Z' the rest of the batch.
    const size_t z = z_of(p.file);
    script[z].data = kDiscard;
    if (reply.data == "Z")
      for (size_t i = z + 1; i + 1 < script.size(); ++i) script[i].type = 0;
    next = z;
    return;
  }
  do ++next;
  while (script[next].type == 0);
}

void take_replies() {
  for (const TestPacket& r : good_packets(fake_line_take())) {
    if (!r.check_ok || done) continue;
    if (r.type == 'E') stopped = true;
    const bool ack = r.type == 'Y' && r.seq == seq;
    const bool nak_next = r.type == 'N' && r.seq == (seq + 1) % 64 && script[next].type != 'S';
    if (ack || nak_next) advance(r);
  }
}

std::string no_soh(std::string s) {
  for (char& c : s)
    if (c == '\x01') c = '~';
  return s;
}

// One move of the peer; false when it put nothing on the line or keyboard.
bool move() {
  const Packet& p = script[next];
  const std::string line = make_packet(p.type, seq, p.data);
  const uint8_t action = in->byte();
  std::string out;
  switch (action & 7) {
    case 1:
      out = no_soh(in->take((action >> 3) & 15)) + line;
      break;
    case 2:
      out = line.substr(0, in->byte() % line.size()) + "\r";
      break;
    case 3:
      out = line;
      out[out.size() - 2] = static_cast<char>(((out[out.size() - 2] - 32 + 1) & 63) + 32);
      break;
    case 4:
      out = previous.empty() ? line : previous;
      break;
    case 5: {
      const std::string k = in->take(1 + ((action >> 3) & 3));
      if (k.find('\x18') != std::string::npos || k.find('\x1a') != std::string::npos) interrupt_keys = true;
      fake_type(k);
      return !k.empty();
    }
    case 6:
      out = no_soh(in->take((action >> 3) & 15)) + "\r";
      break;
    case 7:
      if (flags & kWild) {
        out = in->take(in->byte());
        break;
      }
      [[fallthrough]];
    default:
      out = line;
  }
  if (out == line) previous = line;
  if ((flags & kIbm) && !(action & 0x80)) out.push_back('\x11');
  fake_line_feed(out);
  return !out.empty();
}

void peer() {
  take_replies();
  if (done || stopped) return;
  while (!in->empty() && !move()) {
  }
}

void run_receive() {
  uint16_t name_len = 0;
  if (flags & kAskName) {
    memcpy(packet_data, "*.*", 3);
    name_len = 3;
  }
  receive_transfer(name_len);
}

// The last outcome word on the screen, or "".
std::string outcome() {
  const std::string& screen = fake_console();
  size_t best = std::string::npos;
  std::string word;
  for (const char* w : {kCompleted, kInterrupted, kFailed}) {
    size_t at = screen.rfind(w);
    if (at != std::string::npos && (best == std::string::npos || at > best)) {
      best = at;
      word = w;
    }
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  in = &input;
  start_program();
  const std::string disk = fuzz_root() + "/receive";
  fresh_dir(disk);
  FUZZ_CHECK(files_map_drive(0, disk.c_str()), disk);

  flags = input.byte();
  settings.incomplete = (flags & kKeep) ? 0 : 1;
  settings.file_warning = (flags & kFileWarning) ? 1 : 0;
  settings.ibm_mode = (flags & kIbm) ? 1 : 0;
  std::string init = "p% @-#";
  if (flags & kOwnInit) init = input.take(6);

  files.clear();
  script.clear();
  const int name_base = input.byte();
  const int count = (flags & kTwoFiles) ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    SentFile f;
    f.name = kNames[(name_base + i) % kNameCount];
    const size_t len = input.byte() | (input.byte() & 3) << 8;
    f.bytes = input.take(len);
    files.push_back(f);
  }
  script.push_back({'S', init, -1});
  for (int i = 0; i < count; ++i) {
    script.push_back({'F', files[i].name, i});
    for (const std::string& d : encode_data(files[i].bytes)) script.push_back({'D', d, i});
    script.push_back({'Z', "", i});
  }
  script.push_back({'B', "", -1});
  next = 0;
  seq = 0;
  previous.clear();
  done = stopped = interrupt_keys = false;

  fake_set_peer(peer);
  const bool ended = fake_run(run_receive);
  take_replies();
  if (!ended) FUZZ_CHECK(input.empty() || stopped || done, "the program waits, the peer has more to say");
  FUZZ_CHECK(!incoming.open || !ended, "the transfer ended with the file open");

  const std::vector<std::string> names = list_dir(disk);
  const std::string result = ended ? outcome() : "";
  if (ended) FUZZ_CHECK(!result.empty(), "no outcome shown");
  // A file replacing another is written under a temporary name until its
  // end; none may be left once the transfer is over.
  for (const std::string& n : names)
    if (n.rfind(".q86-", 0) == 0) FUZZ_CHECK(!ended, "temporary file left: " + printable(n));
  if (flags & kWild) {
    for (const std::string& n : names) FUZZ_CHECK(n.size() <= 12 || n.rfind(".q86-", 0) == 0, printable(n));
    files_reset();
    return 0;
  }
  for (const std::string& n : names) {
    if (n.rfind(".q86-", 0) == 0) continue;
    const SentFile* f = nullptr;
    for (const SentFile& s : files)
      if (s.name == n) f = &s;
    FUZZ_CHECK(f != nullptr, "unexpected file " + printable(n) + " in " + join(names));
    const std::string got = read_file(disk + "/" + n);
    if (got == f->bytes + "\x1a") continue;
    // Not complete: a beginning of the data of a file that did not end, and
    // only under KEEP once the transfer failed.
    FUZZ_CHECK(!incoming.open || !ended, "");
    FUZZ_CHECK(result == kFailed || !ended, printable(n) + ": " + printable(got));
    FUZZ_CHECK(settings.incomplete == 0 || !ended, "DISCARD kept " + printable(n));
    FUZZ_CHECK(got.size() <= f->bytes.size() && f->bytes.compare(0, got.size(), got) == 0,
               printable(n) + ": " + printable(got));
  }
  if (result == kCompleted) {
    FUZZ_CHECK(done, "completed before the peer sent B");
    for (const SentFile& f : files) {
      bool exists = false;
      const std::string got = read_file(disk + "/" + f.name, &exists);
      if (f.discarded || (interrupt_keys && !exists)) {
        FUZZ_CHECK(!exists, f.name + " was to be discarded");
        continue;
      }
      FUZZ_CHECK(f.ended, f.name);
      FUZZ_CHECK(exists && got == f.bytes + "\x1a", f.name + ": " + printable(got));
    }
  }
  files_reset();
  return 0;
}
