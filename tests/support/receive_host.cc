/*
 * Scripted steps wait in a queue that the fake backend drains by calling the peer function while
 * the program under test runs. Each call first records what the program has sent and its transfer
 * counters, then feeds at most one step. A test queues its steps with play() before receive() runs
 * the command loop, then reads the recorded packets, snapshots and disk files.
 */
#include "support/receive_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/shell.h"
#include "state/state.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Shared at file level because the peer is a plain function with no fixture to reach; SetUp()
// empties all three between cases.
std::deque<Step> script;
std::vector<Snapshot> snaps;
std::vector<TestPacket> sent;

bool waiting_for_packet() {
  uint8_t s = transfer.state;
  return s == 'R' || s == 'F' || s == 'D';
}

// The peer: note what the program sent, then make the next move while the
// program waits for a packet. At the prompt it stays silent, which ends
// the run.
void host_peer() {
  std::vector<TestPacket> got = split_packets(fake_line_take());
  sent.insert(sent.end(), got.begin(), got.end());
  // Recorded before the early return, so calls that play no step leave a snapshot too.
  snaps.push_back({describe(got), transfer.state, transfer.packet_count, transfer.retry_count});
  if (!waiting_for_packet() || script.empty()) return;
  Step step = script.front();
  script.pop_front();
  fake_line_feed(step.line);
  fake_type(step.keys);
}

void run_command_loop() { command_loop(); }

}  // namespace

// An S packet numbered 0 with data "~% @-#" comes out as "S0 ~% @-#"; without data it is just
// "S0".
std::string describe(const std::vector<TestPacket>& packets) {
  std::string out;
  for (const TestPacket& p : packets) {
    if (!out.empty()) out += ", ";
    out += p.type;
    out += std::to_string(p.seq);
    if (!p.check_ok) out += "(bad check)";
    if (p.data.empty()) continue;
    out += ' ';
    for (char c : p.data) {
      // Unsigned, so a byte such as 0xC3 prints as \xC3 and not as a sign-extended value.
      uint8_t b = static_cast<uint8_t>(c);
      if (b >= 0x20 && b < 0x7F) {
        out += c;
      } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
      }
    }
  }
  return out;
}

// Packet numbers wrap at 64: with `first` 62 and one data packet the steps are S62, F63, D0, Z1,
// B2.
std::vector<Step> one_file(const std::string& name, const std::string& bytes, const std::string& z_data,
                           int first) {
  int n = first;
  std::vector<Step> steps{host('S', n % 64, kHostInit), host('F', (n + 1) % 64, name)};
  n += 2;
  for (const std::string& d : encode_data(bytes)) steps.push_back(host('D', n++ % 64, d));
  steps.push_back(host('Z', n++ % 64, z_data));
  steps.push_back(host('B', n % 64));
  return steps;
}

void ReceiveTest::SetUp() {
  ProgramTest::SetUp();
  script.clear();
  snaps.clear();
  sent.clear();
  root = make_test_dir("receive");
  ASSERT_FALSE(root.empty());
  disk = root + "/disk";
  fs::create_directory(disk);
  ASSERT_TRUE(files_map_drive(0, disk.c_str()));
  dos_set_dta(dta);  // as start-up does
  fake_set_peer(host_peer);
}

void ReceiveTest::TearDown() {
  ProgramTest::TearDown();
  // With an error code, a failed removal does not throw out of the teardown.
  std::error_code ec;
  fs::remove_all(root, ec);
}

void ReceiveTest::play(const std::vector<Step>& steps) { script.insert(script.end(), steps.begin(), steps.end()); }

// Only `screen` starts afresh here: unplayed steps, sent packets and snapshots carry over from an
// earlier call in the same case.
void ReceiveTest::receive(const std::string& args) {
  fake_console_take();
  fake_type("receive" + (args.empty() ? "" : " " + args) + "\r");
  fake_run(run_command_loop);
  screen = fake_console_take();
}

std::string ReceiveTest::answers() const { return describe(sent); }
std::string ReceiveTest::types() const {
  std::string t;
  for (const TestPacket& p : sent) t += p.type;
  return t;
}
const std::vector<Snapshot>& ReceiveTest::snapshots() const { return snaps; }

std::string ReceiveTest::path(const std::string& name) const { return disk + "/" + name; }

void ReceiveTest::put_file(const std::string& name, const std::string& content) const {
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the program opens the file.
  std::ofstream(path(name), std::ios::binary) << content;
}

std::string ReceiveTest::file(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReceiveTest::listing() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}
