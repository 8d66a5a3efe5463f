// The host's server through the fake line, as a service sees it: each file
// sent once, its log's counts and causes, the records an end signal and the
// idle limit leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/fake/fake.h"
#include "server/server_fixture.h"
#include "support/packets.h"

namespace {

// The file bytes of the D packets sent, the control prefix undone.
std::string decoded_data(const std::vector<TestPacket>& ps) {
  std::string bytes;
  for (const auto& p : ps) {
    if (p.type != 'D') continue;
    for (size_t i = 0; i < p.data.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(p.data[i]);
      if (c == '#' && i + 1 < p.data.size()) {
        const uint8_t d = static_cast<uint8_t>(p.data[++i]);
        c = (d & 0x7F) == '#' ? d : static_cast<uint8_t>(((d & 0x7F) ^ 0x40) | (d & 0x80));
      }
      bytes.push_back(static_cast<char>(c));
    }
  }
  return bytes;
}

// The log line of the file sent under `name`, or "".
std::string send_line(const std::string& name) {
  const std::string start = "send name=\"" + name + "\"";
  const size_t at = fake_server_log.find(start);
  if (at == std::string::npos) return "";
  return fake_server_log.substr(at, fake_server_log.find('\n', at) - at);
}

}  // namespace

// Several names that find the same file send it once, with the first name
// that finds it, whatever kind the names are: 8.3, wildcard or long.
TEST_F(ServerTest, SendAtThePromptSendsEachFileOnceWhateverNamesFindIt) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.DOC", "longername.txt"}) std::ofstream(dir + "/" + n) << n;
  struct Case {
    const char* typed;
    const char* sent;
  } cases[] = {
      {"send A.TXT B.TXT *.TXT", "A.TXT B.TXT C.TXT LONGERNA.TXT "},
      {"send *.txt a.txt", "A.TXT B.TXT C.TXT LONGERNA.TXT "},
      {"send a.txt a.txt A.T?T", "A.TXT "},
      {"send longername.txt *.txt", "LONGERNA.TXT A.TXT B.TXT C.TXT "},
      {"send *.doc *.* a.txt", "D.DOC A.TXT B.TXT C.TXT LONGERNA.TXT "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    fake_reset();
    fake_server_log.clear();
    fake_set_peer(acknowledge_everything);
    auto sent = run(std::string(c.typed) + "\r");
    EXPECT_EQ(names_of(sent, 'F'), c.sent);
    EXPECT_EQ(sent.back().type, 'B');
    const size_t files = static_cast<size_t>(std::count(c.sent, c.sent + strlen(c.sent), ' '));
    EXPECT_NE(fake_server_log.find(" files=" + std::to_string(files) + " skipped=0 "), std::string::npos)
        << fake_server_log;
  }
}

// The log counts the file bytes that went out: a trailing ^Z run the
// encoder leaves out is not among them, a prefixed byte counts once.
TEST_F(ServerTest, TheLogCountsTheBytesSentWithoutATrailingCtrlZRun) {
  const std::string x126(126, 'x');
  struct Case {
    std::string content, sent;
  } cases[] = {
      {"ABC\x1a\x1a", "ABC"},
      {"\x1a\x1a", ""},
      {"A\x1a" "B", "A\x1a" "B"},
      {"#\x01\r\x1a", "#\x01\r"},
      {x126 + "\x1a\x1a\x1a\x1a", x126 + "\x1a\x1a"},  // the run's part in the last record goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    fake_reset();
    fake_server_log.clear();
    std::ofstream(dir + "/Z.DAT", std::ios::binary | std::ios::trunc) << c.content;
    fake_set_peer(acknowledge_everything);
    auto sent = run(make_packet('R', 0, "Z.DAT"));
    ASSERT_EQ(decoded_data(sent), c.sent);
    EXPECT_NE(send_line("Z.DAT").find(" bytes=" + std::to_string(c.sent.size()) + " "), std::string::npos)
        << fake_server_log;
  }
}

// A file the host cannot create: its E packet and log line name the cause.
TEST_F(ServerTest, AFileThatCannotBeCreatedIsRefusedWithItsCause) {
  fs::remove_all(dir);  // the served directory gone under the host
  auto sent = run(make_packet('S', 0, kOurInit) + make_packet('F', 1, "NEW.TXT"));
  ASSERT_EQ(types(sent), "YE");
  EXPECT_EQ(sent[1].data, "?Host cannot create the file: No such file or directory");
  EXPECT_NE(fake_server_log.find("outcome=refused reason=\"?Host cannot create the file: No such file or "
                                 "directory\""),
            std::string::npos)
      << fake_server_log;
}

namespace {

// The peer of a host that an end signal ends: the signal comes in the first
// wait that finds nothing fed, and the end routine runs there.
bool end_routine_ran;
void end_signal_in_the_wait() {
  if (end_routine_ran) return;
  end_routine_ran = true;
  fake_server_end_signal = "SIGTERM";
  server_on_end();
}

}  // namespace

// An end signal in the middle of a transfer: the transfer's record (and
// its group's) says so, and a file being received is removed.
TEST_F(ServerTest, AnEndSignalWritesTheTransfersRecordAsInterrupted) {
  std::ofstream(dir + "/A.TXT") << "abc";
  std::ofstream(dir + "/B.TXT") << "bcd";
  const std::string ack_init = make_packet('Y', 0, kOurInit);
  struct Case {
    const char* what;
    std::string input, log;
    std::vector<std::string> files;
  } cases[] = {
      {"receiving a file",
       make_packet('S', 0, kOurInit) + make_packet('F', 1, "PART.DAT") + make_packet('D', 2, "hello"),
       "receive name=\"PART.DAT\" stored=\"PART.DAT\" bytes=5 packets=2 resends=0 outcome=interrupted "
       "reason=\"SIGTERM\"\n",
       {"A.TXT", "B.TXT"}},
      {"between files received",
       make_packet('S', 0, kOurInit) + make_packet('F', 1, "UP.TXT") + make_packet('Z', 2),
       "receive name=\"UP.TXT\" stored=\"UP.TXT\" bytes=0 packets=2 resends=0 outcome=completed\n"
       "receive name=\"\" stored=\"\" bytes=0 packets=0 resends=0 outcome=interrupted reason=\"SIGTERM\"\n",
       {"A.TXT", "B.TXT", "UP.TXT"}},
      {"sending a file", make_packet('R', 0, "A.TXT") + ack_init + make_packet('Y', 1),
       "send name=\"A.TXT\" stored=\"A.TXT\" bytes=0 packets=1 resends=0 outcome=interrupted reason=\"SIGTERM\"\n",
       {"A.TXT", "B.TXT"}},
      {"sending a group",
       make_packet('R', 0, "*.TXT") + ack_init + make_packet('Y', 1) + make_packet('Y', 2) + make_packet('Y', 3),
       "send name=\"A.TXT\" stored=\"A.TXT\" bytes=3 packets=3 resends=0 outcome=completed\n"
       "send name=\"B.TXT\" stored=\"B.TXT\" bytes=0 packets=0 resends=0 outcome=interrupted reason=\"SIGTERM\"\n"
       "send group=\"*.TXT\" files=1 skipped=0 bytes=3 outcome=interrupted reason=\"SIGTERM\"\n",
       {"A.TXT", "B.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_reset();
    fake_server_log.clear();
    fs::remove(dir + "/UP.TXT");
    end_routine_ran = false;
    fake_set_peer(end_signal_in_the_wait);
    run(c.input);
    fake_server_end_signal = nullptr;
    EXPECT_TRUE(end_routine_ran);
    EXPECT_EQ(fake_server_log, c.log);
    EXPECT_EQ(files(), c.files);
  }
}

// The idle limit closes the line: a transfer under way is logged as failed
// for it, and the host's last log line says why it ends.
TEST_F(ServerTest, TheIdleLimitEndsTheHostWithALogLine) {
  const std::string idle_line = "idle seconds=900 outcome=ended reason=\"nothing read for 900 s\"\n";
  struct Case {
    const char* what;
    std::string input, log;
  } cases[] = {
      {"at the prompt", "", idle_line},
      {"receiving a file", make_packet('S', 0, kOurInit) + make_packet('F', 1, "PART.DAT") + make_packet('D', 2, "ab"),
       "receive name=\"PART.DAT\" stored=\"PART.DAT\" bytes=2 packets=2 resends=0 outcome=failed "
       "reason=\"nothing read for 900 s\"\n" +
           idle_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_reset();
    fake_server_log.clear();
    fake_server_line_gone = fake_line_closed = true;
    fake_server_line_idle = 900;
    int status = -1;
    fake_line_feed(c.input);
    static int* result;
    result = &status;
    EXPECT_TRUE(fake_run([] { *result = run_server(); }));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake_server_log, c.log);
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
  fake_server_line_gone = false;
  fake_server_line_idle = 0;
}
