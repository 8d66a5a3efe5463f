// The host's server through the fake line: the peer's packets are fed before
// the run, and the fake timer runs out whenever nothing is left to read.
#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/fake/fake.h"
#include "platform/server_line.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/packets.h"

namespace fs = std::filesystem;

namespace {

// Packets of the current run the peer below has answered.
size_t answered;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quodle-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fake_reset();
    fake_server_line_gone = false;
    fake_server_line_idle = 0;
    reset_program_state();
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    files_set_policy(kServerFiles);
    dos_set_dta(dta);
    server_config = {"DIR", 0, 3};
    fake_server_log.clear();
    server_log_start(false);
    answered = 0;
  }
  void TearDown() override {
    files_reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs the host until the fed input is used up; the packets it sent.
  std::vector<TestPacket> run(const std::string& input) {
    answered = 0;
    fake_line_feed(input);
    fake_run([] { run_server(); });
    return split_packets(fake_line_take());
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

// A peer that acknowledges every packet the host sends (its Send-Init with
// ours), as a receiving program does.
void acknowledge_everything() {
  const auto sent = split_packets(fake_line_sent());
  for (; answered < sent.size(); ++answered) {
    const TestPacket& p = sent[answered];
    if (p.type != 'E') fake_line_feed(make_packet('Y', p.seq, p.type == 'S' ? kOurInit : ""));
  }
}

std::string names_of(const std::vector<TestPacket>& ps, char type) {
  std::string n;
  for (const auto& p : ps)
    if (p.type == type) n += p.data + " ";
  return n;
}

std::string types(const std::vector<TestPacket>& ps) {
  std::string t;
  for (const auto& p : ps) t += p.type;
  return t;
}

TEST_F(ServerTest, AFailedWriteSendsAClearErrorAndRemovesThePartialFile) {
  files_inject_write_fault(1, ENOSPC);  // one record fits, the second does not
  std::string in = make_packet('S', 0, kOurInit) + make_packet('F', 1, "FULL.DAT");
  for (int i = 0; i < 4; ++i) in += make_packet('D', 2 + i, std::string(80, 'x'));
  auto sent = run(in);
  // S, F and two D fill the first record; the third D's write of it is fine,
  // the fourth's write of the second record fails.
  ASSERT_EQ(types(sent), "YYYYYE");
  EXPECT_EQ(sent.back().seq, 5);
  EXPECT_NE(sent.back().data.find("disk full"), std::string::npos) << sent.back().data;
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ServerTest, SenderResendsOnTheTimerAndGivesUpAfterTheTries) {
  std::ofstream(dir + "/A.TXT") << "abc";
  auto sent = run(make_packet('R', 0, "a.txt"));
  ASSERT_EQ(types(sent), "SSSE");  // sent, then again after two timeouts, then given up
  EXPECT_EQ(sent[0].data, sent[2].data);
  EXPECT_EQ(fake_timeouts, 3);
}

TEST_F(ServerTest, StaleAcknowledgementsAndNaksForOthersAreNotAnswered) {
  std::ofstream(dir + "/A.TXT") << "abc";
  const std::string in = make_packet('R', 0, "A.TXT") + make_packet('Y', 0, kOurInit) +
                         make_packet('Y', 0, kOurInit) + make_packet('N', 5) + make_packet('Y', 1) +
                         make_packet('Y', 2) + make_packet('Y', 3) + make_packet('Y', 4);
  auto sent = run(in);
  EXPECT_EQ(types(sent), "SFDZB");
  EXPECT_EQ(fake_timeouts, 0);
}

TEST_F(ServerTest, TakenNamesGetNumbersThatKeepTheirLength) {
  std::ofstream(dir + "/LONGNAME.TXT") << "0";
  for (int i = 1; i <= 9; ++i) std::ofstream(dir + "/LONGNA~" + std::to_string(i) + ".TXT") << i;
  auto sent = run(make_packet('S', 0, kOurInit) + make_packet('F', 1, "longname.txt") + make_packet('Z', 2) +
                  make_packet('B', 3));
  EXPECT_EQ(types(sent), "YYYY");
  struct stat st;
  EXPECT_EQ(stat((dir + "/LONGN~10.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // the new, empty file
}

// The host keeps exactly the bytes sent, with no ^Z of its own, whatever
// their length against the 128-byte records.
TEST_F(ServerTest, ReceivedFilesHoldExactlyTheDataSent) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{127}, size_t{128}, size_t{129}, size_t{256}}) {
    SCOPED_TRACE(size);
    fake_reset();
    const std::string data(size, 'q');
    const std::string name = "F" + std::to_string(size) + ".DAT";
    std::string in = make_packet('S', 0, kOurInit) + make_packet('F', 1, name);
    uint16_t seq = 2;
    for (size_t at = 0; at < size; at += 90) in += make_packet('D', seq++ % 64, data.substr(at, 90));
    in += make_packet('Z', seq % 64);
    in += make_packet('B', (seq + 1) % 64);
    run(in);
    std::ifstream file(dir + "/" + name, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, data);
  }
}

// A sparse file of 4 GiB: listed, but too large to open (its size does
// not fit 32 bits), whoever runs the test.
void make_unopenable(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);
  close(fd);
}

// R with the acknowledgements a peer gives every packet after it.
std::string request(const std::string& name, int packets) {
  std::string in = make_packet('R', 0, name) + make_packet('Y', 0, kOurInit);
  for (int i = 1; i < packets; ++i) in += make_packet('Y', i % 64);
  return in;
}

std::vector<std::string> names_sent(const std::vector<TestPacket>& ps) {
  std::vector<std::string> names;
  for (const auto& p : ps)
    if (p.type == 'F') names.push_back(p.data);
  return names;
}

// A file of a group that cannot be opened is passed over and counted; the
// peer hears of it only when nothing at all can be sent.
TEST_F(ServerTest, AGroupPassesOverFilesThatCannotBeOpened) {
  struct Case {
    std::vector<std::string> readable, unopenable;
    std::string request, types;
    std::vector<std::string> sent;
    int skipped;
  } cases[] = {
      {{"A1.TXT", "C3.TXT"}, {"B2.TXT"}, "*.TXT", "SFDZFDZB", {"A1.TXT", "C3.TXT"}, 1},
      {{"C3.TXT"}, {"A1.TXT", "B2.TXT"}, "*.txt", "SFDZB", {"C3.TXT"}, 2},
      {{"A1.TXT"}, {"B2.TXT", "C3.TXT"}, "*.TXT", "SFDZB", {"A1.TXT"}, 2},
      {{}, {"A1.TXT", "B2.TXT"}, "*.TXT", "SE", {}, 2},
      {{"A1.TXT"}, {"B2.TXT"}, "B2.TXT", "SE", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + " " + c.types);
    fs::remove_all(dir);
    fs::create_directory(dir);
    files_reset();
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    files_set_policy(kServerFiles);
    fake_reset();
    for (const auto& n : c.readable) std::ofstream(dir + "/" + n) << n;
    for (const auto& n : c.unopenable) make_unopenable(dir + "/" + n);
    auto sent = run(request(c.request, 12));
    EXPECT_EQ(types(sent), c.types);
    EXPECT_EQ(names_sent(sent), c.sent);
    EXPECT_EQ(server_transfer.send_skipped, c.skipped);
    if (!sent.empty() && sent.back().type == 'E') {
      EXPECT_EQ(sent.back().data, kUnableToOpen);
    }
  }
}

// The text DIR writes for the fed input, its packets left out.
std::string typed_at_prompt(const std::string& input) {
  fake_line_feed(input);
  fake_run([] { run_server(); });
  return fake_line_take();
}

TEST_F(ServerTest, DirListsEveryFileMarksThoseThatCannotBeOpenedAndShowsNamesHarmlessly) {
  std::ofstream(dir + "/A1.TXT") << "abc";
  make_unopenable(dir + "/B2.TXT");
  std::ofstream(dir + "/x\x1b[2J\x1b]0;PWNED\x07.txt") << "1";
  std::ofstream(dir + "/cr\rBS\b\x9b\xc2\x85 \xc3\xa9t\xc3\xa9.txt") << "22";
  server_config.dir = "/srv/\x1b[31m";
  const std::string out = typed_at_prompt("DIR\r");
  for (const char* row : {"\r\nA1.TXT                3",
                          "\r\nB2.TXT                -  cannot be opened: 4 GiB or larger",
                          "  x\\x1b[2J\\x1b]0;PWNED\\x07.txt",
                          "  cr\\x0dBS\\x08\\x9b\\xc2\\x85 \xc3\xa9t\xc3\xa9.txt",
                          "\r\n4 files in /srv/\\x1b[31m; 1 cannot be opened and is not sent"})
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  // No control byte but the rows' own CR LF and the greeting's.
  for (char c : out) EXPECT_TRUE(c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(ServerTest, ShownTextKeepsUtf8AndMakesEverythingElseVisible) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},                      // U+009B, a control
      {"stray \x80 cut \xe2\x82", "stray \\x80 cut \\xe2\\x82"},  // not UTF-8
      {"overlong \xc0\xaf \xed\xa0\x80", "overlong \\xc0\\xaf \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) {
    char out[128];
    shown_text(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out);
  }
  char small[6];
  shown_text("ab\x1b", small, sizeof small);  // the escape does not fit whole
  EXPECT_STREQ(small, "ab");
}

// DIR and a group over many files read the directory the same few times as
// over a handful: each file is found and opened from what one read gave.
TEST_F(ServerTest, DirAndGroupsReadTheDirectoryOnce) {
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir + "/file" + std::to_string(1000 + i) + ".txt") << i;
  uint32_t before = files_directory_reads();
  const std::string out = typed_at_prompt("DIR\r");
  EXPECT_NE(out.find("400 files in DIR"), std::string::npos);
  EXPECT_LE(files_directory_reads() - before, 2u);

  fake_reset();
  before = files_directory_reads();
  auto sent = run(request("FILE*.TXT", 1 + 3 * kFiles + 1));
  EXPECT_EQ(names_sent(sent).size(), size_t{kFiles});
  EXPECT_EQ(sent.back().type, 'B');
  EXPECT_LE(files_directory_reads() - before, 2u);
}

// SEND typed at the prompt starts as a packet-started transfer does: S
// number 0, none of an earlier peer's padding or end-of-line (two 0x10
// pads, LF), and the timer of --timeout.
TEST_F(ServerTest, SendAtThePromptStartsFromTheHostsDefaults) {
  std::ofstream(dir + "/A.TXT") << "abc";
  const std::string padded = "~%\"P*#";  // timeout 5, 2 pads of 0x10, LF
  auto earlier = run(make_packet('S', 0, padded) + make_packet('F', 1, "X.TXT") + make_packet('Z', 2) +
                     make_packet('B', 3));
  ASSERT_EQ(types(earlier), "YYYY");
  server_config.timeout = 7;
  fake_reset();
  fake_line_feed("send a.txt\r");
  fake_run([] { run_server(); });
  const std::string sent = fake_line_take();
  const size_t at = sent.find("type RECEIVE.\r\n");
  ASSERT_NE(at, std::string::npos) << sent;
  const std::string s = sent.substr(at + 15);
  ASSERT_EQ(s[0], '\x01');  // no padding before it
  const auto ps = split_packets(s);
  ASSERT_EQ(types(ps), "SSSE");
  EXPECT_EQ(ps[0].seq, 0);
  EXPECT_EQ(s[5 + ps[0].data.size()], '\r');  // its end-of-line is the host's own
  EXPECT_EQ(fake_server_timer_seconds, 7);
}

TEST_F(ServerTest, SendAtThePromptTakesSeveralNamesCheckedBeforeTheWait) {
  std::ofstream(dir + "/A.TXT") << "a";
  std::ofstream(dir + "/B.DOC") << "b";
  std::ofstream(dir + "/C.DOC") << "c";
  fake_set_peer(acknowledge_everything);
  auto sent = run("send a.txt  *.doc\r");
  EXPECT_EQ(types(sent), "SFDZFDZFDZB");
  EXPECT_EQ(names_of(sent, 'F'), "A.TXT B.DOC C.DOC ");

  fake_reset();
  fake_timeouts = 0;
  fake_line_feed("send a.txt nothere.txt *.bak\r");
  fake_run([] { run_server(); });
  const std::string said = fake_line_take();
  EXPECT_NE(said.find("?No such file: nothere.txt"), std::string::npos) << said;
  EXPECT_EQ(said.find("Sending in"), std::string::npos) << said;
  EXPECT_EQ(fake_timeouts, 0);  // no wait
  EXPECT_EQ(types(split_packets(said)), "");
}

// The peer's acknowledgement of the final B lost, either way.
TEST_F(ServerTest, ARepeatedFinalBIsAcknowledgedAgain) {
  auto sent = run(make_packet('S', 0, kOurInit) + make_packet('F', 1, "A.TXT") + make_packet('Z', 2) +
                  make_packet('B', 3) + make_packet('B', 3) + make_packet('B', 3) + make_packet('B', 7));
  ASSERT_EQ(types(sent), "YYYYYY");  // the B of another number is no repeat
  EXPECT_EQ(sent.back().seq, 3);
}

TEST_F(ServerTest, ANewRequestInPlaceOfTheFinalBsAcknowledgementIsServed) {
  std::ofstream(dir + "/A.TXT") << "abc";
  struct Case {
    std::string request;
    std::string after_b;  // the packets the host sends for it
  };
  const Case cases[] = {
      {make_packet('S', 0, kOurInit) + make_packet('F', 1, "UP.TXT") + make_packet('Z', 2) + make_packet('B', 3),
       "YYYY"},
      {make_packet('R', 0, "A.TXT"), "S"},
      {make_packet('G', 0, "F"), "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fake_reset();
    const std::string acks = make_packet('Y', 0, kOurInit) + make_packet('Y', 1) + make_packet('Y', 2) +
                             make_packet('Y', 3);
    auto sent = run(make_packet('R', 0, "A.TXT") + acks + c.request);
    ASSERT_GE(sent.size(), 5u + c.after_b.size());
    EXPECT_EQ(types(sent).substr(0, 5 + c.after_b.size()), "SFDZB" + c.after_b);
    EXPECT_EQ(sent[5].seq, 0);
    for (const auto& p : sent) EXPECT_EQ(p.data.find("Unexpected"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(dir + "/UP.TXT"));
}

// The same after SEND typed at the prompt: the peer's next SEND comes in
// place of the acknowledgement of the host's B.
void acknowledge_all_but_the_final_b() {
  const auto sent = split_packets(fake_line_sent());
  for (; answered < sent.size(); ++answered) {
    const TestPacket& p = sent[answered];
    if (p.type == 'B')
      fake_line_feed(make_packet('S', 0, kOurInit));
    else if (p.type == 'S' || p.type == 'F' || p.type == 'D' || p.type == 'Z')
      fake_line_feed(make_packet('Y', p.seq, p.type == 'S' ? kOurInit : ""));
  }
}

TEST_F(ServerTest, ANewSendInPlaceOfTheFinalBsAcknowledgementAfterSendAtThePrompt) {
  std::ofstream(dir + "/A.TXT") << "abc";
  fake_set_peer(acknowledge_all_but_the_final_b);
  auto sent = run("send a.txt\r");
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(types(sent).substr(0, 6), "SFDZBY");
  EXPECT_EQ(sent[5].seq, 0);
  EXPECT_EQ(sent[5].data, kOurInit);  // the new transfer's Send-Init answered
}

TEST_F(ServerTest, TheLogHasALinePerFileRefusalAndGroupWithNamesEscaped) {
  std::ofstream(dir + "/A.TXT") << "abc";
  std::ofstream(dir + "/B.TXT") << std::string(200, 'b');
  const std::string odd = "x\x1b]0;PWNED\x07\"\\.txt";
  run(make_packet('S', 0, kOurInit) + make_packet('F', 1, odd) + make_packet('D', 2, "hello") +
      make_packet('D', 2, "hello") + make_packet('Z', 3) + make_packet('B', 4) + make_packet('R', 0, "nothing.*") +
      make_packet('G', 0, "Q"));
  fake_set_peer(acknowledge_everything);
  run(make_packet('R', 0, "*.txt"));
  const std::string log = fake_server_log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_NE(log.find("receive name=\"x\\x1b]0;PWNED\\x07\\x22\\x5c.txt\" stored=\""), std::string::npos) << log;
  EXPECT_NE(log.find("bytes=5 packets=3 resends=1 outcome=completed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("send name=\"nothing.*\" stored=\"\" bytes=0 packets=0 resends=0 outcome=refused "
                     "reason=\"?No such file\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("command name=\"Q\" stored=\"\" bytes=0 packets=0 resends=0 outcome=refused "
                     "reason=\"?Unknown server command\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("send name=\"A.TXT\" stored=\"A.TXT\" bytes=3 packets=3 resends=0 outcome=completed\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("send group=\"*.txt\" files=2 skipped=0 bytes=203 outcome=completed\n"), std::string::npos)
      << log;

  fake_server_log.clear();
  server_log_start(true);  // --quiet
  run(make_packet('R', 0, "nothing.*"));
  EXPECT_EQ(fake_server_log, "");
}

}  // namespace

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
