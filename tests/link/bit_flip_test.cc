// What the packet check lets through: every single bit of many real packet
// lines (framed by spack, data encoded as a sender encodes file bytes) is
// inverted in turn, and rpack reads each damaged line. The 6-bit folded
// check sees every single flip in the characters it sums, so a damaged
// packet can only be taken when the flip changes the framing: LEN (the
// packet then ends early, and a data character stands in for CHECK) or a
// byte turned into SOH (the packet starts over inside its data). Those
// acceptances are counted and shown, not hidden; two-bit damage, which the
// sum can miss outright, is sampled as well.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/link.h"
#include "support/packets.h"
#include "support/program_test.h"
#include "support/receive_host.h"

namespace {

struct Sent {
  char type;
  uint8_t num;
  std::string data;
  std::string line;  // as spack put it on the line
};

Sent frame_with_spack(char type, uint8_t num, const std::string& data) {
  fake_line_take();
  pkt_num = num;
  pkt_len = static_cast<uint16_t>(data.size());
  memcpy(packet_data, data.data(), data.size());
  EXPECT_TRUE(spack(static_cast<uint8_t>(type)));
  return {type, num, data, fake_line_take()};
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() & 0xFF));
  return s;
}

std::string text(size_t n) {
  const std::string words = "The quick brown fox jumps over the lazy dog; 0123456789 #include <x>\r\n";
  std::string s;
  while (s.size() < n) s += words;
  return s.substr(0, n);
}

// Packets of both transfer directions: data of binary and text files in the
// longest packets and in the default ones of 32, and the short packets.
std::vector<Sent> corpus() {
  std::mt19937 rng(86);
  std::vector<Sent> out;
  uint8_t num = 0;
  auto add = [&](char type, const std::string& data) {
    out.push_back(frame_with_spack(type, num, data));
    num = static_cast<uint8_t>((num + 1) % 64);
  };
  for (const std::string& d : encode_data(random_bytes(rng, 12288), 90)) add('D', d);
  for (const std::string& d : encode_data(text(4096), 90)) add('D', d);
  for (const std::string& d : encode_data(random_bytes(rng, 2048), 28)) add('D', d);
  for (int i = 0; i < 64; ++i) {
    add('Y', "");
    add('N', "");
  }
  for (const char* d : {"~% @-#", "p% @-#", "@% @-#"}) {
    add('S', d);
    add('Y', d);
  }
  for (const char* d : {"X", "Z"}) add('Y', d);
  for (const char* d : {"F.BIN", "README.", "ALL.BIN", "A.TXT"}) add('F', d);
  for (const char* d : {"", "D"}) add('Z', d);
  add('B', "");
  add('R', "f.bin");
  add('G', "F");
  add('E', "?Unable to receive data");
  return out;
}

// What follows the damaged line on the wire, so that a flip of the
// end-of-line runs the line into the next packet, as it would.
const std::string kNext = make_packet('Y', 40, "next");

uint8_t got_type;
bool got_ok;
void read_one() { got_ok = rpack_quiet(&got_type); }

enum Outcome { kRejected, kSame, kNextPacket, kCorrupt };

Outcome read_line(const Sent& p, const std::string& line) {
  fake_reset();
  fake_line_feed(line + kNext);
  // A line that never ends (its end-of-line gone, no other to come) is a
  // wait the peer ends: not a packet.
  if (!fake_run(read_one) || !got_ok) return kRejected;
  const std::string data(reinterpret_cast<const char*>(packet_data), pkt_len);
  if (got_type == p.type && pkt_num == p.num && data == p.data) return kSame;
  if (got_type == 'Y' && pkt_num == 40 && data == "next") return kNextPacket;
  return kCorrupt;
}

// Where in the line a byte is, for the figures.
enum Place { kMark, kLen, kSeq, kType, kData, kCheck, kEol, kPlaces };
const char* const kPlaceNames[] = {"SOH", "LEN", "SEQ", "TYPE", "DATA", "CHECK", "EOL"};

Place place_of(size_t i, size_t size) {
  if (i == 0) return kMark;
  if (i == 1) return kLen;
  if (i == 2) return kSeq;
  if (i == 3) return kType;
  if (i == size - 1) return kEol;
  if (i == size - 2) return kCheck;
  return kData;
}

struct Tally {
  long flips = 0, rejected = 0, same = 0, next = 0, corrupt = 0;
  void add(Outcome o) {
    ++flips;
    switch (o) {
      case kRejected: ++rejected; break;
      case kSame: ++same; break;
      case kNextPacket: ++next; break;
      case kCorrupt: ++corrupt; break;
    }
  }
};

void show(const char* what, const Tally& t) {
  std::printf("  %-28s %8ld flips %8ld rejected %6ld intact %6ld next %5ld corrupt (%.5f%%)\n", what, t.flips,
              t.rejected, t.same, t.next, t.corrupt, t.flips ? 100.0 * t.corrupt / t.flips : 0.0);
}

class BitFlipTest : public ProgramTest {};

TEST_F(BitFlipTest, EverySingleFlipTheCheckCanSeeIsRejected) {
  const std::vector<Sent> packets = corpus();
  ASSERT_GT(packets.size(), 400u);
  Tally by_place[kPlaces], framing, all;
  long unframed_taken = 0;
  for (const Sent& p : packets) {
    ASSERT_EQ(read_line(p, p.line), kSame) << "undamaged " << p.type << " " << int(p.num);
    for (size_t i = 0; i < p.line.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string damaged = p.line;
        damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
        const Outcome o = read_line(p, damaged);
        const Place where = place_of(i, p.line.size());
        by_place[where].add(o);
        all.add(o);
        const uint8_t before = static_cast<uint8_t>(p.line[i]);
        const uint8_t after = static_cast<uint8_t>(damaged[i]);
        // The framing stays: the flip is in a summed character and makes
        // neither an SOH nor an end-of-line of it, nor of an SOH or one.
        const bool framing_kept = where != kLen && where != kMark && where != kEol && before != kSoh &&
                                  after != kSoh && before != '\r' && after != '\r';
        if (framing_kept) {
          if (o != kRejected) {
            ++unframed_taken;
            ADD_FAILURE() << p.type << " " << int(p.num) << ": flip of bit " << bit << " at " << i << " ("
                          << kPlaceNames[where] << ") taken";
          }
        } else {
          framing.add(o);
        }
      }
    }
  }
  EXPECT_EQ(unframed_taken, 0);
  // A damaged line is never taken as anything but a packet the check
  // passed: every acceptance of damage comes from a framing flip.
  EXPECT_EQ(all.corrupt, framing.corrupt);
  std::printf("single-bit flips of %zu packet lines:\n", packets.size());
  for (int w = 0; w < kPlaces; ++w) show(kPlaceNames[w], by_place[w]);
  show("framing flips (LEN, SOH, EOL)", framing);
  show("all", all);
}

// Two bits in one line: the sum can now be changed and changed back (the
// same bit set in one character and cleared in another), or the check
// character damaged to match, so some damage gets through without any
// change of framing. Sampled with a fixed seed; where the framing stays,
// rpack must take exactly the lines whose damaged characters still sum to
// their damaged CHECK.
TEST_F(BitFlipTest, TwoBitDamageIsTakenOnlyWhereTheCheckStillMatches) {
  const std::vector<Sent> packets = corpus();
  std::mt19937 rng(6464);
  Tally all, framed;
  long disagree = 0;
  const long samples = 200000;
  for (long n = 0; n < samples; ++n) {
    const Sent& p = packets[rng() % packets.size()];
    const size_t size = p.line.size();
    const size_t i = rng() % size, j = rng() % size;
    const int bi = static_cast<int>(rng() % 8), bj = static_cast<int>(rng() % 8);
    if (i == j && bi == bj) continue;
    std::string damaged = p.line;
    damaged[i] = static_cast<char>(damaged[i] ^ (1 << bi));
    damaged[j] = static_cast<char>(damaged[j] ^ (1 << bj));
    const Outcome o = read_line(p, damaged);
    all.add(o);
    auto kept = [&](size_t k) {
      const Place w = place_of(k, size);
      const uint8_t a = static_cast<uint8_t>(damaged[k]);
      return w != kLen && w != kMark && w != kEol && a != kSoh && a != '\r';
    };
    if (!kept(i) || !kept(j)) continue;
    framed.add(o);
    uint8_t sum = 0;
    for (size_t k = 1; k + 2 < size; ++k) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(damaged[k]));
    const bool matches = unchar(static_cast<uint8_t>(damaged[size - 2])) == fold_check(sum);
    if (matches != (o != kRejected)) ++disagree;
  }
  EXPECT_EQ(disagree, 0);
  EXPECT_EQ(framed.same + framed.next, 0);
  std::printf("two-bit flips, %ld sampled:\n", samples);
  show("framing unchanged", framed);
  show("all", all);
}

}  // namespace
