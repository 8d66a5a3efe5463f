// The fixture of the host's server tests: a served directory of its own,
// the fake line and timer, and a peer that acknowledges what the host sends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/server.h"
#include "backend/fake/fake.h"
#include "platform/server_line.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/packets.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// Packets of the current run the peer below has answered.
inline size_t answered;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_test_dir("server");
    ASSERT_FALSE(dir.empty());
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
inline void acknowledge_everything() {
  const auto sent = split_packets(fake_line_sent());
  for (; answered < sent.size(); ++answered) {
    const TestPacket& p = sent[answered];
    if (p.type != 'E') fake_line_feed(make_packet('Y', p.seq, p.type == 'S' ? kOurInit : ""));
  }
}

inline std::string names_of(const std::vector<TestPacket>& ps, char type) {
  std::string n;
  for (const auto& p : ps)
    if (p.type == type) n += p.data + " ";
  return n;
}

inline std::string types(const std::vector<TestPacket>& ps) {
  std::string t;
  for (const auto& p : ps) t += p.type;
  return t;
}
