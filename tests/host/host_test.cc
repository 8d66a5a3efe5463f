#include "host/host.h"

#include <vector>

#include "support/packets.h"
#include "support/program_session.h"
#include "support/program_test.h"

namespace {

// What the host does with each G packet: bytes on the line, or keys the
// user types while the program waits.
struct Reply {
  std::string line;
  std::string keys;
};

std::vector<Reply> replies;
size_t next_reply;
std::vector<TestPacket> received;

// Answers every packet the program has sent since the last call.
void host_peer() {
  for (const TestPacket& p : split_packets(fake_line_take())) {
    received.push_back(p);
    if (next_reply < replies.size()) {
      fake_line_feed(replies[next_reply].line);
      fake_type(replies[next_reply].keys);
      ++next_reply;
    }
  }
}

bool result;
uint8_t letter;
void run_exchange() { result = send_generic_command(letter, "\r\n?No luck"); }

class HostTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    replies.clear();
    next_reply = 0;
    received.clear();
    fake_set_peer(host_peer);
  }
  // Runs one exchange; false when it was still waiting when the script ended.
  bool exchange(uint8_t l, std::vector<Reply> r) {
    replies = std::move(r);
    letter = l;
    return fake_run(run_exchange);
  }
};

TEST_F(HostTest, AcknowledgedAtOnce) {
  fake_set_peer([] { fake_line_feed(make_packet('Y', 0)); });  // answers, leaves the G on the line
  letter = 'F';
  ASSERT_TRUE(fake_run(run_exchange));
  EXPECT_TRUE(result);
  // SOH, LEN (1 data character), SEQ 0, TYPE G, DATA F, CHECK, CR
  EXPECT_EQ(fake_line_sent(), bytes({0x01, 0x24, 0x20, 0x47, 0x46, 0x34, 0x0D}));
  EXPECT_EQ(fake_console(), "");
  EXPECT_EQ(transfer.numtry, 1);
}

// A host's prompt, the echo of what was typed at it, or a packet left over
// from an earlier exchange is no answer to the G packet.
TEST_F(HostTest, WhatArrivedBeforeTheCommandIsNoAnswer) {
  fake_line_feed("Ready.\r\nhost> finish\r\n" + make_packet('E', 0, "Stale"));
  ASSERT_TRUE(exchange('F', {{make_packet('Y', 0), ""}}));
  EXPECT_TRUE(result);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(fake_console(), "");
  EXPECT_EQ(fake_line_left(), 0u);
}

TEST_F(HostTest, RepliesThatAreNotAnAnswer) {
  const std::string nak = make_packet('N', 0);
  const std::string bad = bytes({0x01, 0x23, 0x20, 0x59, 0x3F, 0x0D});  // Y with a wrong check
  struct {
    const char* what;
    Reply reply;
  } cases[] = {
      {"N every time", {nak, ""}},
      {"RETURN every time", {"", "\r"}},
      {"a bad checksum every time", {bad, ""}},
      {"some other type", {make_packet('S', 0, kOurInit), ""}},
  };
  for (auto& c : cases) {
    SetUp();
    ASSERT_TRUE(exchange('L', std::vector<Reply>(5, c.reply))) << c.what;
    EXPECT_FALSE(result) << c.what;
    ASSERT_EQ(received.size(), 5u) << c.what;
    for (const TestPacket& p : received) {
      EXPECT_EQ(p.type, 'G');
      EXPECT_EQ(p.seq, 0);
      EXPECT_EQ(p.data, "L");
      EXPECT_TRUE(p.check_ok);
    }
    // Only the typed RETURNs reach the console, echoed, before the message.
    EXPECT_EQ(fake_console(), std::string(c.reply.keys.size() * 5, '\r') + "\r\n?No luck") << c.what;
  }
}

TEST_F(HostTest, AnswerOnTheLastTry) {
  std::vector<Reply> r(4, Reply{"", "\r"});
  r.push_back({make_packet('Y', 0), ""});
  ASSERT_TRUE(exchange('F', r));
  EXPECT_TRUE(result);
  EXPECT_EQ(received.size(), 5u);
  EXPECT_EQ(fake_console(), "\r\r\r\r");
}

TEST_F(HostTest, ErrorReplyTextOnANewLine) {
  transfer.state = 'C';
  ASSERT_TRUE(exchange('L', {{make_packet('E', 0, "Not a server"), ""}}));
  EXPECT_FALSE(result);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(fake_console(), "\r\nNot a server");
  EXPECT_EQ(transfer.state, 'C');  // the exchange leaves the transfer state alone
}

// With IBM on, a reply counts once the host's XON has followed it.
TEST_F(HostTest, IbmModeWaitsForTheXon) {
  settings.ibm_mode = 1;
  ASSERT_TRUE(exchange('F', {{make_packet('Y', 0) + "\x11", ""}}));
  EXPECT_TRUE(result);
  EXPECT_EQ(received.size(), 1u);
}

// The commands at the prompt: what the user sees, and whether the program ends.
TEST_F(HostTest, Commands) {
  const std::string y = make_packet('Y', 0);
  const std::string nak = make_packet('N', 0);
  const std::string e = make_packet('E', 0, "Logout refused");
  struct {
    const char* typed;
    std::vector<Reply> replies;
    size_t packets;
    std::string letters;
    std::string shown;  // after the echo of the command line, up to the next prompt
    bool ends;
  } cases[] = {
      {"finish\r", {{y, ""}}, 1, "F", "", false},
      {"logout\r", {{y, ""}}, 1, "L", "", false},
      {"bye\r", {{y, ""}}, 1, "L", "", true},
      {"bye\r", {{e, ""}}, 1, "L", "\r\nLogout refused", false},
      {"bye\r", std::vector<Reply>(5, Reply{nak, ""}), 5, "LLLLL", "\r\n?Unable to tell host to logout", false},
      {"logout\r", std::vector<Reply>(5, Reply{"", "\r"}), 5, "LLLLL",
       "\r\r\r\r\r\r\n?Unable to tell host to logout", false},
      {"finish\r", std::vector<Reply>(5, Reply{nak, ""}), 5, "FFFFF",
       "\r\n?Unable to tell host that session is finished", false},
      {"finish x\r", {}, 0, "", "\r\n?Not confirmed", false},
      {"bye now\r", {}, 0, "", "\r\n?Not confirmed", false},
  };
  for (auto& c : cases) {
    SetUp();
    replies = c.replies;
    bool ended = false;
    const std::string out = program_session(c.typed, &ended);
    std::string letters;
    for (const TestPacket& p : received) letters += p.data;
    EXPECT_EQ(received.size(), c.packets) << c.typed;
    EXPECT_EQ(letters, c.letters) << c.typed;
    EXPECT_EQ(ended, c.ends) << c.typed;
    const std::string expected = c.typed + c.shown + (c.ends ? "" : kPromptLine);
    EXPECT_EQ(out, expected) << c.typed;
  }
}

}  // namespace
