/*
 * Builds and splits packets for the tests. Building and splitting both run packet_check over the
 * same span, LEN through the data, so a built packet splits back with check_ok set. encode_data
 * prepares data fields that can then be framed.
 */
#include "support/packets.h"

uint8_t packet_check(const std::string& body) {
  uint8_t s = 0;
  for (char c : body) s = static_cast<uint8_t>(s + static_cast<uint8_t>(c));
  // Folds the top two bits into the low six: a sum of 150 gives (150 + 2) & 63 = 24, sent as 56.
  return static_cast<uint8_t>(((s + (s >> 6)) & 63) + 32);
}

std::string make_packet(char type, int seq, const std::string& data, char eol) {
  std::string body;
  // LEN also counts SEQ, TYPE and CHECK, hence 3 on top of the offset 32: five data bytes give 40.
  body.push_back(static_cast<char>(data.size() + 35));
  body.push_back(static_cast<char>(seq + 32));
  body.push_back(type);
  body += data;
  std::string p(1, '\x01');
  p += body;
  p.push_back(static_cast<char>(packet_check(body)));
  p.push_back(eol);
  return p;
}

std::vector<TestPacket> split_packets(const std::string& sent) {
  std::vector<TestPacket> out;
  size_t i = 0;
  while (i < sent.size()) {
    if (sent[i] != '\x01') {
      ++i;
      continue;
    }
    if (i + 4 >= sent.size()) break;
    int n = static_cast<uint8_t>(sent[i + 1]) - 35;
    // A whole packet takes 5 + n bytes; a cut-off one, or a LEN below 35, ends the split and drops
    // the rest.
    if (n < 0 || i + 5 + n > sent.size()) break;
    TestPacket p;
    std::string body = sent.substr(i + 1, 3 + n);
    p.seq = static_cast<uint8_t>(sent[i + 2]) - 32;
    p.type = sent[i + 3];
    p.data = sent.substr(i + 4, n);
    p.check_ok = static_cast<uint8_t>(sent[i + 4 + n]) == packet_check(body);
    out.push_back(p);
    i += 5 + n;
  }
  return out;
}

std::vector<std::string> encode_data(const std::string& bytes, size_t room) {
  std::vector<std::string> chunks;
  std::string cur;
  for (char ch : bytes) {
    uint8_t b = static_cast<uint8_t>(ch);
    uint8_t low = b & 0x7F;
    std::string unit;
    // Bit 7 survives the quoting: 0x0D becomes '#' and 0x4D, 0x8D becomes '#' and 0xCD.
    if (low < 0x20 || low == 0x7F)
      unit = {'#', static_cast<char>((low ^ 0x40) | (b & 0x80))};
    else if (low == '#')
      unit = {'#', ch};
    else
      unit = {ch};
    // Closing the chunk before adding the unit keeps a '#' and its character in the same packet.
    if (cur.size() + unit.size() > room) {
      chunks.push_back(cur);
      cur.clear();
    }
    cur += unit;
  }
  if (!cur.empty()) chunks.push_back(cur);
  return chunks;
}
