// Bytes on the line into read_packet_line and rpack: lines of any length and
// content, with IBM mode on and off, parity stripping on and off, several
// end-of-line characters, and keys (RETURN, ^X, ^Z) once the line is silent.
//
// Input: a flags byte, a key count, then the line bytes; the last `count`
// bytes are typed instead. A line read must be bytes that arrived, in order;
// a packet taken must have arrived whole, with its checksum right.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "link/link.h"
#include "backend/fake/fake.h"
#include "state/state.h"

namespace {

enum : uint8_t {
  kIbm = 1,         // settings.ibm_mode
  kInitState = 2,   // transfer.state 'S' (no XON is awaited), else 'D'
  kParity = 4,      // even parity: bit 7 of received bytes is dropped
  kLinesOnly = 8,   // read_packet_line alone, without the packet parse
  kEolShift = 4,    // bits 4-5 choose recv_eol
};
constexpr uint8_t kEols[] = {'\r', '\n', 0x1E, '~'};

std::string arrived;  // the line bytes as the program sees them
uint8_t flags;
int reads;

void check_line() {
  // The stored line ends at the end-of-line and is a run of arrived bytes.
  std::string line;
  for (int i = 0; i < kLineBufferSize; ++i) {
    line.push_back(static_cast<char>(line_buffer[i]));
    if (line_buffer[i] == link_params.recv_eol) break;
  }
  FUZZ_CHECK(static_cast<uint8_t>(line.back()) == link_params.recv_eol, printable(line));
  FUZZ_CHECK(arrived.find(line) != std::string::npos, printable(line));
  FUZZ_CHECK(line_pos == 0, "");
}

void check_packet(uint8_t type) {
  FUZZ_CHECK(pkt_len <= kMaxPacketData, std::to_string(pkt_len));
  // pkt_num is SEQ less 32 in eight bits: whatever the far side sent.
  FUZZ_CHECK(packet_data[pkt_len] == 0, "the data is not NUL-terminated");
  std::string body;
  body.push_back(static_cast<char>(pkt_len + 35));
  body.push_back(static_cast<char>(pkt_num + 32));
  body.push_back(static_cast<char>(type));
  body.append(reinterpret_cast<const char*>(packet_data), pkt_len);
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  std::string packet = "\x01" + body;
  packet.push_back(static_cast<char>(((sum + (sum >> 6)) & 63) + 32));
  FUZZ_CHECK(arrived.find(packet) != std::string::npos, printable(packet));
}

void read_forever() {
  for (;;) {
    ++reads;
    if (flags & kLinesOnly) {
      if (read_packet_line()) check_line();
      continue;
    }
    uint8_t type;
    if (rpack(&type)) check_packet(type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  start_program();
  flags = in.byte();
  const size_t key_count = in.byte() % 8;
  std::string line = in.take(in.left() > key_count ? in.left() - key_count : 0);
  std::string keys = in.rest();

  settings.ibm_mode = (flags & kIbm) ? 1 : 0;
  settings.parity = (flags & kParity) ? kParityEven : kParityNone;
  transfer.state = (flags & kInitState) ? 'S' : 'D';
  link_params.recv_eol = kEols[(flags >> kEolShift) & 3];
  arrived = line;
  if (settings.parity != kParityNone)
    for (char& c : arrived) c = static_cast<char>(c & 0x7F);

  fake_line_feed(line);
  fake_type(keys);
  reads = 0;
  // Reading never ends by itself: only the end of the input returns here.
  FUZZ_CHECK(!fake_run(read_forever), "");
  FUZZ_CHECK(fake_line_left() == 0 && fake_keys_left() == 0, "the program waited with input pending");
  FUZZ_CHECK(static_cast<size_t>(reads) <= line.size() + keys.size() + 1, std::to_string(reads));
  return 0;
}
