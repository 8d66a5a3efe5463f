#include "link/link.h"

#include "support/packets.h"
#include "support/program_test.h"

namespace {

uint8_t got_type;
bool got_ok;
void read_quiet() { got_ok = rpack_quiet(&got_type); }
void read_with_status() { got_ok = rpack(&got_type); }

// Fed to the line by the peer the first time the program waits.
std::string later;
void feed_later() {
  fake_line_feed(later);
  later.clear();
}

class RpackTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    later.clear();
  }
  std::string data() const { return std::string(reinterpret_cast<const char*>(packet_data), pkt_len); }
};

const std::string kEmptyY = bytes({0x01, 0x23, 0x20, 0x59, 0x3E, 0x0D});

struct LineCase {
  const char* what;
  std::string line;
  bool ok;
  char type;
  uint16_t num;
  std::string data;
};

TEST_F(RpackTest, LinesFromTheWire) {
  std::string longest_data(kMaxPacketData, 'z');
  // A LEN of DEL with its 92 data characters and a matching check: one byte
  // more than a line may hold.
  std::string del_len = "\x01\x7F Y" + std::string(92, 'z');
  del_len.push_back(static_cast<char>(packet_check(del_len.substr(1))));
  del_len.push_back('\r');

  const LineCase cases[] = {
      {"empty Y", kEmptyY, true, 'Y', 0, ""},
      {"bad check", bytes({0x01, 0x23, 0x20, 0x59, 0x3F, 0x0D}), false, 0, 0, ""},
      {"noise before SOH", "AB" + kEmptyY, true, 'Y', 0, ""},
      {"second SOH restarts", bytes({0x01, 0x23, 0x20}) + kEmptyY, true, 'Y', 0, ""},
      {"SOH in the data restarts", "\x01\x28!D" "He" + make_packet('N', 7), true, 'N', 7, ""},
      {"junk after CHECK", bytes({0x01, 0x23, 0x20, 0x59, 0x3E, 0x58, 0x58, 0x0D}), true, 'Y', 0, ""},
      {"data", make_packet('D', 33, "Hello"), true, 'D', 33, "Hello"},
      {"shorter than LEN", bytes({0x01, 0x28, 0x21, 0x44, 0x48, 0x65, 0x0D}), false, 0, 0, ""},
      {"no SOH", "hello\r", false, 0, 0, ""},
      {"ends after SOH", "\x01\r", false, 0, 0, ""},
      {"longest packet", make_packet('D', 1, longest_data), true, 'D', 1, longest_data},
      {"LEN below '#'", "\x01\x22 Y>\r", false, 0, 0, ""},
      {"LEN of DEL, data and check complete", del_len, false, 0, 0, ""},
      {"SOH with bit 7 under parity NONE", "\x81\x23\x20\x59\x3E\r", false, 0, 0, ""},
  };
  for (const LineCase& c : cases) {
    fake_reset();
    fake_line_feed(c.line);
    ASSERT_TRUE(fake_run(read_quiet)) << c.what;
    EXPECT_EQ(got_ok, c.ok) << c.what;
    if (!c.ok || !got_ok) continue;
    EXPECT_EQ(got_type, c.type) << c.what;
    EXPECT_EQ(pkt_num, c.num) << c.what;
    EXPECT_EQ(data(), c.data) << c.what;
    EXPECT_EQ(packet_data[pkt_len], 0) << c.what;
    EXPECT_EQ(fake_console(), "") << c.what;
  }
}

// Under any parity but NONE bit 7 is stripped, so such a peer is understood.
TEST_F(RpackTest, Bit7PeerUnderstoodWithParity) {
  settings.parity = kParityMark;
  std::string line;
  for (char c : make_packet('Y', 0)) line.push_back(static_cast<char>(c | 0x80));
  fake_line_feed(line);
  ASSERT_TRUE(fake_run(read_quiet));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(got_type, 'Y');
}

// What one read brings is scanned in one pass: a line may come in pieces,
// and a second line in the same read stays for the next packet.
TEST_F(RpackTest, ALineInPiecesAndTwoLinesInOneRead) {
  const std::string d = make_packet('D', 5, "abc"), y = make_packet('Y', 6);
  struct {
    const char* what;
    std::string now, later;
    int packets;
  } cases[] = {
      {"two lines at once", d + y, "", 2},
      {"the LEN alone first", d.substr(0, 2), d.substr(2), 1},
      {"the end-of-line alone later", "xx" + d.substr(0, d.size() - 1), d.substr(d.size() - 1), 1},
      {"the second line split", d + y.substr(0, 3), y.substr(3), 2},
  };
  for (const auto& c : cases) {
    fake_reset();
    fake_line_feed(c.now);
    later = c.later;
    fake_set_peer(feed_later);
    ASSERT_TRUE(fake_run(read_quiet)) << c.what;
    EXPECT_TRUE(got_ok) << c.what;
    EXPECT_EQ(got_type, 'D') << c.what;
    EXPECT_EQ(data(), "abc") << c.what;
    if (c.packets < 2) {
      EXPECT_EQ(fake_line_left(), 0u) << c.what;
      continue;
    }
    ASSERT_TRUE(fake_run(read_quiet)) << c.what;
    EXPECT_TRUE(got_ok) << c.what;
    EXPECT_EQ(got_type, 'Y') << c.what;
    EXPECT_EQ(pkt_num, 6) << c.what;
  }
}

TEST_F(RpackTest, BareEndOfLinesAreSkippedAndTheWaitGoesOn) {
  fake_line_feed("\r\r");
  EXPECT_FALSE(fake_run(read_quiet));  // still waiting for a line
  fake_line_feed(make_packet('Y', 2));
  ASSERT_TRUE(fake_run(read_quiet));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(pkt_num, 2);
}

// Bytes before a line's first SOH are not stored, so noise of any length
// there leaves even the longest packet intact.
TEST_F(RpackTest, NoiseBeforeThePacketCostsNothing) {
  const std::string longest_data(kMaxPacketData, 'z');
  const std::string longest = make_packet('D', 1, longest_data);
  ASSERT_EQ(longest.size(), static_cast<size_t>(kLineBufferSize));
  const size_t lengths[] = {1, 3, 96, 97, 255, 256, 1000};
  for (size_t n : lengths) {
    fake_reset();
    fake_line_feed(std::string(n, 'y') + longest + make_packet('Y', 4));
    ASSERT_TRUE(fake_run(read_quiet)) << n;
    EXPECT_TRUE(got_ok) << n;
    EXPECT_EQ(got_type, 'D') << n;
    EXPECT_EQ(pkt_num, 1) << n;
    EXPECT_EQ(data(), longest_data) << n;
    ASSERT_TRUE(fake_run(read_quiet)) << n;
    EXPECT_TRUE(got_ok) << n;
    EXPECT_EQ(pkt_num, 4) << n;
    EXPECT_EQ(fake_line_left(), 0u) << n;
  }
}

// A line without any SOH still ends the read as a failure, however long; the
// next line is read whole.
TEST_F(RpackTest, NoiseWithoutASohFailsTheRead) {
  for (size_t n : {1u, 97u, 400u}) {
    fake_reset();
    fake_line_feed(std::string(n, 'y') + "\r" + make_packet('Y', 4));
    ASSERT_TRUE(fake_run(read_quiet)) << n;
    EXPECT_FALSE(got_ok) << n;
    ASSERT_TRUE(fake_run(read_quiet)) << n;
    EXPECT_TRUE(got_ok) << n;
    EXPECT_EQ(pkt_num, 4) << n;
  }
}

// A line whose part from its first SOH is beyond line_buffer is read to its
// end and dropped, even with a valid packet at its end; the next line is
// read whole.
TEST_F(RpackTest, OverlongLineIsDroppedWhole) {
  const std::string longest = make_packet('D', 1, std::string(kMaxPacketData, 'z'));
  const std::string too_long[] = {
      "\x01" + longest,                           // one byte more than the buffer holds
      "ab\x01" + std::string(400, 'y') + longest,  // far more, noise inside the line
      longest.substr(0, 60) + longest,             // a packet cut short by another
  };
  // Whole in one read, and in two: the first read ending within the packet.
  for (const std::string& line : too_long) for (size_t first_read : {std::string::npos, size_t{50}}) {
    fake_reset();
    const std::string all = line + make_packet('Y', 4);
    fake_line_feed(all.substr(0, first_read));
    later = first_read < all.size() ? all.substr(first_read) : "";
    fake_set_peer(feed_later);
    ASSERT_TRUE(fake_run(read_quiet));
    EXPECT_FALSE(got_ok) << line.size();
    ASSERT_TRUE(fake_run(read_quiet));
    EXPECT_TRUE(got_ok) << line.size();
    EXPECT_EQ(got_type, 'Y');
    EXPECT_EQ(pkt_num, 4);
    EXPECT_EQ(fake_line_left(), 0u);
  }
}

TEST_F(RpackTest, StatusWordFormPrintsWaiting) {
  fake_line_feed(kEmptyY);
  ASSERT_TRUE(fake_run(read_with_status));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(fake_console(), "\x1bY#TWaiting .....");
}

TEST_F(RpackTest, ReturnDuringTheWaitFails) {
  fake_type("\r");
  ASSERT_TRUE(fake_run(read_quiet));
  EXPECT_FALSE(got_ok);
}

class IbmModeTest : public RpackTest {
 protected:
  void SetUp() override {
    RpackTest::SetUp();
    settings.ibm_mode = 1;
    transfer.state = 'D';
  }
};

TEST_F(IbmModeTest, LineCountsOnlyAfterTheXon) {
  fake_line_feed(kEmptyY);
  EXPECT_FALSE(fake_run(read_quiet));  // waits for the XON
  fake_reset();
  fake_line_feed(kEmptyY + "junk\x11" + "after");
  ASSERT_TRUE(fake_run(read_quiet));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(got_type, 'Y');
  EXPECT_EQ(fake_line_left(), 5u);  // nothing beyond the XON is taken
}

TEST_F(IbmModeTest, SendInitStateDoesNotWait) {
  transfer.state = 'S';
  fake_line_feed(kEmptyY);
  ASSERT_TRUE(fake_run(read_quiet));
  EXPECT_TRUE(got_ok);
}

TEST_F(IbmModeTest, ReturnBeforeTheXonFails) {
  fake_line_feed(kEmptyY);
  fake_type("\r");
  ASSERT_TRUE(fake_run(read_quiet));
  EXPECT_FALSE(got_ok);
}

struct InterruptCase {
  const char* what;
  uint8_t flag_before;
  std::string keys;
  std::string line;  // arrives once the keys are read
  bool ok;
  uint8_t flag_after;
  std::string console;
};

// The acknowledgement follows the keys' echo, once the wait has ended, and
// only when the flag changed.
TEST_F(RpackTest, InterruptKeysAreAcknowledgedWhenTheWaitEnds) {
  const InterruptCase cases[] = {
      {"^X", 0, "\x18", kEmptyY, true, 'X', "\x18\x1bY#T\nFile interrupt: OK  \x1bK"},
      {"^Z", 0, "\x1a", kEmptyY, true, 'Z', "\x1a\x1bY#T\nFile group interrupt: OK  \x1bK"},
      {"^X then ^Z", 0, "\x18\x1a", kEmptyY, true, 'Z', "\x18\x1a\x1bY#T\nFile group interrupt: OK  \x1bK"},
      {"^X again", 'X', "\x18", kEmptyY, true, 'X', "\x18"},
      {"^X then RETURN", 0, "\x18\r", "", false, 'X', "\x18\r\x1bY#T\nFile interrupt: OK  \x1bK"},
  };
  for (const InterruptCase& c : cases) {
    fake_reset();
    transfer.interrupt_flag = c.flag_before;
    fake_type(c.keys);
    later = c.line;
    fake_set_peer(feed_later);
    ASSERT_TRUE(fake_run(read_quiet)) << c.what;
    EXPECT_EQ(got_ok, c.ok) << c.what;
    EXPECT_EQ(transfer.interrupt_flag, c.flag_after) << c.what;
    EXPECT_EQ(fake_console(), c.console) << c.what;
  }
}

}  // namespace
