// The host's server through the fake line: the peer's packets are fed before
// the run, and the fake timer runs out whenever nothing is left to read.
#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/posix/testing.h"
#include "server/server_fixture.h"
#include "support/packets.h"

namespace {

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

// A file's transfer that ends before its Z: the peer told with an E packet
// where the host gives up, and the file's record written with the cause.
TEST_F(ServerTest, ASendEndedEarlyTellsThePeerWhenTheHostGivesUpAndLogsTheCause) {
  struct Case {
    const char* what;
    std::string replies;  // after the Send-Init's acknowledgement, to the F
    bool line_gone;
    const char* types;
    const char* error;  // the host's E packet, or nullptr
    const char* record;
  } const cases[] = {
      {"the peer's E", make_packet('E', 1, "no room here"), false, "SF", nullptr,
       "bytes=0 packets=0 resends=0 outcome=failed reason=\"no room here\"\n"},
      {"an unexpected packet", make_packet('D', 1, "x"), false, "SFE", kUnexpected,
       "bytes=0 packets=0 resends=0 outcome=failed reason=\"?Unexpected packet: the host gave up the transfer\"\n"},
      {"no answer", "", false, "SFFFE", kGaveUp,
       "bytes=0 packets=0 resends=2 outcome=failed reason=\"?No answer in time: the host gave up the transfer\"\n"},
      {"the line gone", "", true, "SF", nullptr,
       "bytes=0 packets=0 resends=0 outcome=failed reason=\"the line closed\"\n"},
  };
  std::ofstream(dir + "/A.TXT") << "abc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_server_log.clear();
    fake_server_line_gone = c.line_gone;
    const auto sent = run(make_packet('R', 0, "a.txt") + make_packet('Y', 0, kOurInit) + c.replies);
    EXPECT_EQ(types(sent), c.types);
    if (c.error) {
      EXPECT_EQ(sent.back().data, c.error);
      EXPECT_EQ(sent.back().seq, 1);
    }
    EXPECT_EQ(fake_server_log, std::string("send name=\"A.TXT\" stored=\"A.TXT\" ") + c.record);
  }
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

// An upload is nowhere under a name while it arrives: a request for it
// finds nothing and a DIR does not list it. At its end it takes its name,
// or the next ~N when another host's upload of that name ended first; the
// log names the file it became.
TEST_F(ServerTest, AnUploadTakesItsNameOnlyAtItsEnd) {
  static std::string* dir_of;
  static std::string seen;
  dir_of = &dir;
  seen.clear();
  // The peer: after the first D's acknowledgement, looks at the directory,
  // then another host's file of the name appears, then the file ends.
  fake_set_peer([] {
    const auto sent = split_packets(fake_line_sent());
    if (sent.size() != 3 || answered != 0) return;
    answered = 1;
    for (const auto& e : fs::directory_iterator(*dir_of))
      if (e.path().filename().string()[0] != '.') seen += e.path().filename().string() + " ";
    uint8_t f[kFcbSize] = {};
    memcpy(f + kFcbName, "GROW2   BIN", 11);
    if (dos_open(f) == kDosOk) seen += "opened ";
    dos_close(f);
    int fd = open((*dir_of + "/GROW2.BIN").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) seen += "taken ";
    if (fd >= 0 && write(fd, "theirs", 6) == 6) close(fd);
    fake_line_feed(make_packet('Z', 3) + make_packet('B', 4));
  });
  auto sent = run(make_packet('S', 0, kOurInit) + make_packet('F', 1, "grow2.bin") + make_packet('D', 2, "mine"));
  EXPECT_EQ(types(sent), "YYYYY");
  EXPECT_EQ(seen, "");
  EXPECT_EQ(files(), (std::vector<std::string>{"GROW2.BIN", "GROW2~1.BIN"}));
  std::ifstream theirs(dir + "/GROW2.BIN"), mine(dir + "/GROW2~1.BIN");
  std::string a, b;
  std::getline(theirs, a);
  std::getline(mine, b);
  EXPECT_EQ(a, "theirs");
  EXPECT_EQ(b, "mine");
  EXPECT_NE(fake_server_log.find("receive name=\"grow2.bin\" stored=\"GROW2~1.BIN\" bytes=4 "),
            std::string::npos)
      << fake_server_log;
  EXPECT_NE(fake_server_log.find("outcome=completed"), std::string::npos) << fake_server_log;
}

// The host keeps exactly the bytes sent, with no ^Z of its own, whatever
// their length against the 128-byte records.
TEST_F(ServerTest, ReceivedFilesHoldExactlyTheDataSent) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{127}, size_t{128}, size_t{129}, size_t{256}}) {
    SCOPED_TRACE(size);
    fake_reset();
    const std::string data(size, 'q');
    char name[16];  // not "F" + std::to_string(size): g++ 12 -O3 warns of it
    snprintf(name, sizeof name, "F%zu.DAT", size);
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
