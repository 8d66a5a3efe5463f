#include "link/link.h"

#include <string>

#include "backend/fake/fake.h"
#include "support/program_test.h"

namespace {

struct ParityCase {
  uint8_t parity;
  uint8_t in;
  uint8_t out;
};

// Bit 7 carries the parity; the low seven bits never change.
const ParityCase kParityCases[] = {
    {kParityEven, 0x41, 0x41},   // two 1 bits: already even
    {kParityEven, 0x43, 0xC3},   // three 1 bits: bit 7 makes them even
    {kParityEven, 0xC1, 0x41},   // an incoming bit 7 is not counted
    {kParityOdd, 0x41, 0xC1},
    {kParityOdd, 0x43, 0x43},
    {kParityOdd, 0x00, 0x80},    // no 1 bits at all
    {kParityMark, 0x41, 0xC1},
    {kParityMark, 0xC1, 0xC1},
    {kParitySpace, 0xC1, 0x41},
    {kParitySpace, 0x41, 0x41},
    {kParityNone, 0xC1, 0xC1},
    {kParityNone, 0x41, 0x41},
    {7, 0xC1, 0x41},             // an unknown code acts as SPACE
};

class SerialTest : public ProgramTest {};

uint8_t got;
bool got_ok;
void read_one() { got_ok = port_read_char(&got); }

TEST_F(SerialTest, ParityTableForApplyAndWrite) {
  for (const ParityCase& c : kParityCases) {
    settings.parity = c.parity;
    EXPECT_EQ(apply_parity(c.in), c.out) << "parity " << int(c.parity) << " byte " << int(c.in);
    EXPECT_TRUE(port_write_char(c.in));
    EXPECT_EQ(fake_line_take(), bytes({c.out})) << "parity " << int(c.parity);
  }
}

TEST_F(SerialTest, Bit7KeptOnlyUnderParityNone) {
  fake_line_feed("\xC1\xC1");
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(got, 0xC1);
  settings.parity = kParityEven;
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_EQ(got, 0x41);
}

TEST_F(SerialTest, ReturnEndsTheWait) {
  fake_type("\r");
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_FALSE(got_ok);
  EXPECT_EQ(fake_console(), "\r");  // the key is echoed
}

TEST_F(SerialTest, WaitingByteIsTakenBeforeAWaitingReturn) {
  fake_line_feed("A");
  fake_type("\r");
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(got, 'A');
  EXPECT_EQ(fake_keys_left(), 1u);
}

// Every key is echoed; ^X and ^Z set the flag, everything else is dropped,
// and the wait goes on until a byte arrives.
TEST_F(SerialTest, InterruptKeysAndOthersDoNotEndTheWait) {
  fake_type("\x18q\x1a");
  fake_set_peer([] { fake_line_feed("B"); });
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_TRUE(got_ok);
  EXPECT_EQ(got, 'B');
  EXPECT_EQ(transfer.interrupt_flag, 'Z');
  EXPECT_EQ(fake_console(), "\x18q\x1a");
}

TEST_F(SerialTest, ControlXAloneAsksToSkipTheFile) {
  fake_type("\x18");
  fake_set_peer([] { fake_line_feed("B"); });
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_EQ(transfer.interrupt_flag, 'X');
}

// With nothing to read the wait blocks instead of spinning, and it never
// ends on its own.
TEST_F(SerialTest, IdleWaitBlocksAndNeverTimesOut) {
  EXPECT_FALSE(fake_run(read_one));
  EXPECT_EQ(fake_waits, 1);
  fake_set_peer([] { fake_line_feed("C"); });
  fake_waits = 0;
  ASSERT_TRUE(fake_run(read_one));
  EXPECT_EQ(got, 'C');
  EXPECT_EQ(fake_waits, 1);
}

// In batch use a packet read ends as a RETURN would once it has lasted the
// receive timeout (5 s), however much the line says meanwhile that is no
// packet: a host writing a text line (ended by LF) every 100 ms does not
// hold it.
struct Chatter {
  int lines_before_packet;  // -1: chatter only
  int fed;
};
Chatter chatter;
const std::string kYPacket = "\x01#\x20Y>\r";  // Y, number 0, no data

void chatty_host() {
  if (chatter.fed >= 1000) return;  // the bound of the test, not of the program
  ++chatter.fed;
  fake_clock_ms += 100;
  if (chatter.fed - 1 == chatter.lines_before_packet)
    fake_line_feed(kYPacket);
  else
    fake_line_feed("a log line\n");  // no end-of-line (CR): no packet line ends
}

bool read_ok;
uint8_t read_type;
void read_packet() { read_ok = rpack_quiet(&read_type); }

TEST_F(SerialTest, BatchReadIsBoundedOnAChattyLine) {
  struct Case {
    int lines_before_packet;
    bool ok;
    int fed;  // lines the host wrote before the read ended
  };
  const Case cases[] = {
      {-1, false, 50},  // 5 s of chatter
      {30, true, 31},   // a packet after 3 s of it is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines_before_packet);
    fake_reset();
    fake_keys_scripted = true;
    fake_clock_ms = 0xFFFFF000u;  // the clock wraps during the read
    chatter = {c.lines_before_packet, 0};
    fake_set_peer(chatty_host);
    ASSERT_TRUE(fake_run(read_packet));
    EXPECT_EQ(read_ok, c.ok);
    EXPECT_EQ(chatter.fed, c.fed);
    if (c.ok) {
      EXPECT_EQ(read_type, 'Y');
    }
  }
}

}  // namespace
