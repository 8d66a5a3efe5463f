// A scripted host for the receiver's tests: it plays its packets (and the
// user's keys) one step at a time whenever the program waits for a packet,
// and records every packet the program sent. The disk is a temporary
// directory mapped as the default drive.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/program_test.h"

// One move of the host: bytes for the line, or keys the user types.
struct Step {
  std::string line;
  std::string keys;
};

inline Step host(char type, int seq, const std::string& data = "") { return {make_packet(type, seq, data), ""}; }
inline Step keys(const std::string& k) { return {"", k}; }

// The host's own Send-Init data: 80-character packets, no padding, CR, '#'.
inline const std::string kHostInit = "p% @-#";

// What the program had done when the host was asked for its next move.
struct Snapshot {
  std::string answers;  // the packets sent since the previous move
  uint8_t state;
  uint16_t packets;
  uint16_t retries;
};

// "Y0 data, N1": packets as text, non-printable bytes as \xNN.
std::string describe(const std::vector<TestPacket>& packets);

// The steps of a whole batch sending one file: S, F, D..., Z, B from packet
// number `first`.
std::vector<Step> one_file(const std::string& name, const std::string& bytes,
                           const std::string& z_data = "", int first = 0);

class ReceiveTest : public ProgramTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void play(const std::vector<Step>& steps);
  // Types RECEIVE (with `args`) at the prompt and runs until the program
  // waits for the next command.
  void receive(const std::string& args = "");

  // Every packet the program sent, as describe() gives them.
  std::string answers() const;
  // Just their type letters, in order.
  std::string types() const;
  const std::vector<Snapshot>& snapshots() const;

  std::string path(const std::string& name) const;
  void put_file(const std::string& name, const std::string& content) const;
  // The file's bytes, or "<missing>".
  std::string file(const std::string& name) const;
  // The names in the drive directory, sorted, joined by blanks.
  std::string listing() const;

  // The console output of the last receive().
  std::string screen;
  std::string root;  // holds `disk` and nothing else, unless a name escaped
  std::string disk;
};
