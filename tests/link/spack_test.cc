/*
 * Sets up an outgoing packet, calls spack and compares the exact bytes that reach the fake line,
 * and in some tests the text on the fake console. Packet number, length and data are globals
 * filled by set_packet, while the type is spack's argument; padding, end of line, parity and debug
 * come from link_params and settings. Taking the line output after a send empties it, so the next
 * comparison sees one packet alone.
 */
#include "display/display.h"
#include "link/link.h"

#include <cstring>

#include "support/packets.h"
#include "support/program_test.h"

namespace {

class SpackTest : public ProgramTest {
 protected:
  // Copies without a bounds check, so data must fit packet_data; the longest string passed here
  // has kMaxPacketData bytes.
  void set_packet(uint16_t num, const std::string& data) {
    pkt_num = num;
    pkt_len = static_cast<uint16_t>(data.size());
    memcpy(packet_data, data.data(), data.size());
  }
};

struct WorkedExample {
  char type;
  uint16_t num;
  std::string data;
  std::string line;  // MARK LEN SEQ TYPE DATA CHECK EOL
};

TEST_F(SpackTest, WorkedExamplesByteForByte) {
  // LEN is the data length plus 3 (SEQ, TYPE, CHECK) plus 32: "Hello" gives 5 + 3 + 32 = 0x28.
  // CHECK folds the top two bits of the sum into the low six: for 'Y', 0x23 + 0x20 + 0x59 = 0x9C,
  // plus 2 is 0x9E, whose low six bits 0x1E plus 32 give 0x3E.
  const WorkedExample cases[] = {
      {'Y', 0, "", bytes({0x01, 0x23, 0x20, 0x59, 0x3E, 0x0D})},
      {'N', 5, "", bytes({0x01, 0x23, 0x25, 0x4E, 0x38, 0x0D})},
      {'G', 0, "L", bytes({0x01, 0x24, 0x20, 0x47, 0x4C, 0x3A, 0x0D})},
      {'D', 1, "Hello", bytes({0x01, 0x28, 0x21, 0x44, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x23, 0x0D})},
      {'S', 0, kOurInit,
       bytes({0x01, 0x29, 0x20, 0x53, 0x7E, 0x25, 0x20, 0x40, 0x2D, 0x23, 0x52, 0x0D})},
  };
  for (const WorkedExample& c : cases) {
    set_packet(c.num, c.data);
    EXPECT_TRUE(spack(c.type));
    EXPECT_EQ(fake_line_take(), c.line) << c.type;
  }
  EXPECT_EQ(fake_console(), "");  // no debug line, no warning
}

TEST_F(SpackTest, SendingAgainSendsTheSamePacket) {
  set_packet(1, "Hello");
  ASSERT_TRUE(spack('D'));
  const std::string first = fake_line_take();
  EXPECT_EQ(pkt_num, 1);
  EXPECT_EQ(pkt_len, 5);
  ASSERT_TRUE(spack('D'));
  EXPECT_EQ(fake_line_take(), first);
}

// The warning appears once; the check counts the byte with its bit 7 while
// parity replaces that bit on the line.
TEST_F(SpackTest, EightBitDataWarnsAndParityReplacesBit7) {
  set_packet(0, "\xC1\xC2");
  ASSERT_TRUE(spack('D'));
  EXPECT_EQ(fake_console_take(), "\x1bY#T\nWarning - Non Ascii char\x1bK");
  const std::string none = fake_line_take();
  EXPECT_EQ(none, make_packet('D', 0, "\xC1\xC2"));

  settings.parity = kParityEven;
  ASSERT_TRUE(spack('D'));
  // The same bytes as under NONE, CHECK included, each with its parity bit.
  std::string expected;
  for (char c : none) expected.push_back(static_cast<char>(apply_parity(static_cast<uint8_t>(c))));
  EXPECT_EQ(fake_line_take(), expected);
  // Index 4 is the first data byte, after MARK, LEN, SEQ and TYPE.
  EXPECT_EQ(expected[4], 0x41);
}

TEST_F(SpackTest, NulEndOfLineSendsNoEndOfLine) {
  link_params.send_eol = 0;
  set_packet(0, "");
  ASSERT_TRUE(spack('Y'));
  EXPECT_EQ(fake_line_take(), bytes({0x01, 0x23, 0x20, 0x59, 0x3E}));
}

TEST_F(SpackTest, PaddingCounts) {
  struct {
    uint8_t npad;
    size_t sent;
  } cases[] = {
      {0, 0}, {1, 1}, {3, 3}, {128, 128},
      {129, 0},  // counts above 128 send none
      {255, 0},
  };
  set_packet(0, "");
  const std::string packet = make_packet('Y', 0);
  for (auto c : cases) {
    link_params.send_npad = c.npad;
    link_params.send_padchar = 0;  // a NUL pad is sent like any other
    ASSERT_TRUE(spack('Y'));
    EXPECT_EQ(fake_line_take(), std::string(c.sent, '\0') + packet) << int(c.npad);
  }
}

TEST_F(SpackTest, DebugLineShowsThePacketThroughTheEndOfLine) {
  settings.debug = 1;
  link_params.send_npad = 2;
  link_params.send_padchar = 'p';
  set_packet(0, "L");
  ASSERT_TRUE(spack('G'));
  EXPECT_EQ(fake_console(), "\x1bY( Spack:  " + make_packet('G', 0, "L"));
  EXPECT_EQ(fake_line_sent(), "pp" + make_packet('G', 0, "L"));
}

TEST_F(SpackTest, LongestPacketIsSentAndOneMoreIsRefused) {
  const std::string data(kMaxPacketData, 'a');
  set_packet(0, data);
  ASSERT_TRUE(spack('D'));
  const std::string sent = fake_line_take();
  EXPECT_EQ(sent, make_packet('D', 0, data));
  // '~' is 126, and 126 - 32 - 3 leaves 91 data bytes.
  EXPECT_EQ(sent[1], '~');

  // Debug is on so that the empty console shows the refusal coming before the debug line too. Only
  // pkt_len grows; no extra byte is copied.
  settings.debug = 1;
  pkt_len = kMaxPacketData + 1;
  EXPECT_FALSE(spack('D'));
  EXPECT_EQ(fake_line_sent(), "");
  EXPECT_EQ(fake_console(), "");
}

}  // namespace
