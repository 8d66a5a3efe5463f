// The host's server through the fake line: the peer's packets are fed before
// the run, and the fake timer runs out whenever nothing is left to read.
#include "server/server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fake.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/packets.h"

namespace fs = std::filesystem;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quodle-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fake_reset();
    fake_host_line_gone = false;
    reset_program_state();
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    files_set_server_mode(true);
    dos_set_dta(dta);
    server_config = {"DIR", 0, 3};
  }
  void TearDown() override {
    files_reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs the host until the fed input is used up; the packets it sent.
  std::vector<TestPacket> run(const std::string& input) {
    fake_line_feed(input);
    fake_run([] { run_host(); });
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

}  // namespace
