// Packets as a test's host sees them: build the bytes of a packet the host
// sends, and split what the program sent into packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TestPacket {
  char type = 0;
  int seq = 0;
  std::string data;
  bool check_ok = false;  // the checksum matched
};

// The folded checksum of LEN, SEQ, TYPE and the data.
uint8_t packet_check(const std::string& len_seq_type_data);

// SOH LEN SEQ TYPE DATA CHECK eol, exactly as a correct peer frames it.
std::string make_packet(char type, int seq, const std::string& data = "", char eol = '\r');

// Every packet in the bytes, in order: each starts at an SOH and ends at
// its CHECK (LEN decides the length). Padding and end-of-line bytes are
// skipped.
std::vector<TestPacket> split_packets(const std::string& sent);

// Encodes file bytes the way a sender does, into D-packet data fields of at
// most `room` characters.
std::vector<std::string> encode_data(const std::string& bytes, size_t room = 90);

// The six Send-Init characters this program always sends.
inline const std::string kOurInit = "~% @-#";
