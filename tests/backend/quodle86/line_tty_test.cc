// The line on real objects: a pty standing in for a serial device, a TCP
// connection on the loopback, and a spawned command.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "backend/quodle86/options.h"
#include "backend/posix/testing.h"
#include "backend/quodle86/terminal.h"
#include "platform/speeds.h"
#include "state/state.h"
#include "tty_helpers.h"
#include "support/temp_dir.h"

namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override { quiet_stdin(); }
  void TearDown() override { platform_finish(); }
};

TEST_F(LineTest, DeviceIsRawAndCarriesAllEightBitsBothWays) {
  PtyPair pty;
  ASSERT_FALSE(pty.slave.empty());
  int status;
  ASSERT_TRUE(start_backend({"--line", pty.slave}, &status));

  termios t;
  ASSERT_EQ(tcgetattr(pty.master, &t), 0);  // the slave's settings
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INPCK));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_cflag & (PARENB | CRTSCTS));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

  line_send(all_bytes());
  EXPECT_FALSE(bios_aux_status());  // flushes the output
  EXPECT_EQ(read_until(pty.master, std::string("\xfe\xff", 2)), all_bytes());

  write_all(pty.master, all_bytes());
  EXPECT_EQ(line_read_until(std::string("\xfe\xff", 2)), all_bytes());
}

TEST_F(LineTest, DeviceThatHangsUpGoesSilent) {
  PtyPair pty;
  int status;
  ASSERT_TRUE(start_backend({"--line", pty.slave}, &status));
  write_all(pty.master, "last");
  EXPECT_EQ(line_read_until("last"), "last");
  close(pty.master);  // the far end of the pty goes away
  pty.master = -1;
  for (int i = 0; i < 3 && line_poll_fd() >= 0; ++i) wait_line_for(500);
  EXPECT_EQ(line_poll_fd(), -1);
  line_send("dropped");
  EXPECT_FALSE(bios_aux_status());
}

// A device that goes away and comes back under its name (a USB adapter
// unplugged and plugged in again): here a pty behind a symbolic link that
// the test points at a new pty.
TEST_F(LineTest, DeviceThatComesBackIsReopenedAsItWas) {
  const std::string dir_path = make_test_dir("reopen");
  ASSERT_FALSE(dir_path.empty());
  const char* dir = dir_path.c_str();
  const std::string link = std::string(dir) + "/line";
  auto point_link_at = [&](const std::string& target) {
    const std::string next = link + ".new";
    unlink(next.c_str());
    ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
  };
  auto first = std::make_unique<PtyPair>();
  point_link_at(first->slave);
  int status;
  ASSERT_TRUE(start_backend({"--line", link}, &status));
  uint8_t block[kAuxConfigSize];
  bios_aux_read_config(block);
  block[kAuxBaudByte] = 14;  // 19200, not a new pty's own speed
  bios_aux_write_config(block);
  write_all(first->master, "before");
  EXPECT_EQ(line_read_until("before"), "before");
  EXPECT_FALSE(bios_aux_lost());

  // Unplugged: the node goes and the device's far end closes. The link is
  // pointed away first, since a parallel test may be given the freed pty
  // number at once, and the program must not find somebody else's pty.
  point_link_at(link + ".gone");
  first.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bios_aux_lost() && std::chrono::steady_clock::now() < deadline) wait_line_for(500);
  ASSERT_TRUE(bios_aux_lost());
  EXPECT_EQ(line_poll_fd(), -1);
  // Gone: silent, and the waits block between attempts to open it again
  // (at most a few wake-ups in 1.5 s, where a spin makes thousands).
  line_send("dropped");
  EXPECT_FALSE(bios_aux_status());
  int wakeups = 0;
  auto watch_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < watch_end) {
    wait_line_for(2000);
    ++wakeups;
  }
  EXPECT_LE(wakeups, 6);
  EXPECT_TRUE(bios_aux_lost());

  PtyPair second;  // plugged in again under the same name
  ASSERT_FALSE(second.slave.empty());
  point_link_at(second.slave);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bios_aux_lost() && std::chrono::steady_clock::now() < deadline) wait_line_for(500);
  ASSERT_FALSE(bios_aux_lost());

  termios t;
  ASSERT_EQ(tcgetattr(second.master, &t), 0);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  // Locked again: another program cannot take it.
  EXPECT_TRUE(held_by_another(second.slave));
  // Nothing sent while it was gone comes out now; new bytes go both ways.
  line_send("after");
  EXPECT_FALSE(bios_aux_status());
  EXPECT_EQ(read_until(second.master, "after"), "after");
  write_all(second.master, "back");
  EXPECT_EQ(line_read_until("back"), "back");

  platform_finish();
  unlink(link.c_str());
  rmdir(dir);
}

// A device unplugged and plugged in again while the program waits at the
// prompt: the prompt notices the hang-up, looks for the device and locks it
// again before any key comes. The key is typed only once the device is
// locked (or the bound passed).
TEST_F(LineTest, DeviceLostAtThePromptIsLookedForAndRelocked) {
  const std::string dir_path = make_test_dir("prompt");
  ASSERT_FALSE(dir_path.empty());
  const char* dir = dir_path.c_str();
  const std::string link = std::string(dir) + "/line";
  auto point_link_at = [&](const std::string& target) {
    const std::string next = link + ".new";
    unlink(next.c_str());
    EXPECT_EQ(symlink(target.c_str(), next.c_str()), 0) << next;
    rename(next.c_str(), link.c_str());
  };
  auto first = std::make_unique<PtyPair>();
  point_link_at(first->slave);
  int status;
  ASSERT_TRUE(start_backend({"--line", link}, &status));
  uint8_t block[kAuxConfigSize];
  bios_aux_read_config(block);
  block[kAuxBaudByte] = 14;  // 19200
  bios_aux_write_config(block);

  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const int saved_stdin = dup(STDIN_FILENO);
  dup2(keys[0], STDIN_FILENO);
  close(keys[0]);

  PtyPair second;
  ASSERT_FALSE(second.slave.empty());
  std::atomic<bool> relocked{false};
  std::thread user([&] {
    point_link_at(link + ".gone");
    first.reset();  // unplugged
    point_link_at(second.slave);  // and back
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!relocked && std::chrono::steady_clock::now() < deadline) {
      relocked = held_by_another(second.slave);  // a lock it took is released: the program tries again
      if (!relocked) poll(nullptr, 0, 50);
    }
    write_all(keys[1], "x");
  });
  const uint8_t key = dos_key_echo();
  user.join();
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  close(keys[1]);

  EXPECT_EQ(key, 'x');
  EXPECT_TRUE(relocked);
  EXPECT_FALSE(bios_aux_lost());
  termios t;
  ASSERT_EQ(tcgetattr(second.master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));  // the speed it last ran at
  platform_finish();
  unlink(link.c_str());
  rmdir(dir);
}

// Only a device is looked for again: a pty named by its /dev/pts number
// (which the system gives to the next pty made), a TCP peer that left and a
// command that ended stay silent.
TEST_F(LineTest, LinesThatAreNotLookedForAgainAreNeverLost) {
  PtyPair pty;
  int status;
  ASSERT_TRUE(start_backend({"--line", pty.slave}, &status));
  close(pty.master);
  pty.master = -1;
  for (int i = 0; i < 10 && line_poll_fd() >= 0; ++i) wait_line_for(500);
  EXPECT_EQ(line_poll_fd(), -1);
  EXPECT_FALSE(bios_aux_lost());
  platform_finish();
  ASSERT_TRUE(start_backend({"--line", "exec:true"}, &status));
  for (int i = 0; i < 10 && line_poll_fd() >= 0; ++i) wait_line_for(500);
  EXPECT_EQ(line_poll_fd(), -1);
  EXPECT_FALSE(bios_aux_lost());
}

TEST_F(LineTest, DeviceInUseIsRefusedWithTheDeviceCallAndError) {
  PtyPair pty;
  int status;
  ASSERT_TRUE(start_backend({"--line", pty.slave}, &status));
  const ChildStart child = start_in_child(pty.slave);
  const std::string& err = child.err;
  EXPECT_EQ(child.status, 2);
  EXPECT_NE(err.find(pty.slave + ": flock: "), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

TEST_F(LineTest, UnusableLinesAreRefusedWithStatus2) {
  int closed_port;
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closed_port = ntohs(a.sin_port);
    close(s);  // bound, never listening: nobody answers there
  }
  std::string file_path;
  int fd = make_test_file("line", &file_path);
  const char* file = file_path.c_str();
  ASSERT_GE(fd, 0);
  close(fd);
  struct Bad {
    std::string spec;
    std::string message;
  };
  const Bad bad[] = {
      {"/nonexistent/ttyS0", "/nonexistent/ttyS0: open: No such file or directory"},
      {"/dev/null", "/dev/null: isatty: "},  // a device, but no terminal
      {file, std::string(file) + ": isatty: "},
      {"tcp:127.0.0.1:" + std::to_string(closed_port), ": connect: Connection refused"},
      {"tcp:127.0.0.1:no-such-service", ": getaddrinfo: "},
      {"tcp:[::1]:no-such-service", "quodle86: tcp:[::1]:no-such-service: getaddrinfo: "},  // as typed
  };
  for (const Bad& b : bad) {
    int status = -1;
    std::string err;
    EXPECT_FALSE(start_backend({"--line", b.spec}, &status, &err)) << b.spec;
    EXPECT_EQ(status, 2) << b.spec;
    EXPECT_NE(err.find(b.message), std::string::npos) << b.spec << ": " << err;
  }
  unlink(file);
}

TEST_F(LineTest, DeviceSpeedIsWrittenAndReadBack) {
  PtyPair pty;
  int status;
  ASSERT_TRUE(start_backend({"--line", pty.slave}, &status));
  uint8_t block[kAuxConfigSize];
  bios_aux_read_config(block);
  EXPECT_EQ(block[kAuxBaudByte], 15);  // a new pty runs at 38400
  for (uint8_t code = 0; code < kBaudCodeCount; ++code) {
    block[kAuxBaudByte] = code;
    bios_aux_write_config(block);
    uint8_t back[kAuxConfigSize] = {};
    bios_aux_read_config(back);
    EXPECT_EQ(back[kAuxBaudByte], code);
  }
  block[kAuxBaudByte] = 8;
  bios_aux_write_config(block);
  termios t;
  ASSERT_EQ(tcgetattr(pty.master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1200));
  // A speed the table lacks is reported as itself.
  ASSERT_TRUE(tty_set_speed(pty.master, 57600));
  bios_aux_read_config(block);
  EXPECT_EQ(block[kAuxBaudByte], kAuxBaudOther);
  EXPECT_EQ(aux_config_bps(block), 57600u);
}

// --speed sets the device before anything else; a pty holds any speed the
// arbitrary-speed interface gives it, so odd speeds are tested here too.
// 45 and 134 are shown as themselves, not as the table's 45.5 and 134.5.
TEST_F(LineTest, SpeedOptionSetsTheDevice) {
  for (uint32_t bps : {115200u, 12345u, 2400u, 45u, 134u}) {
    SCOPED_TRACE(bps);
    PtyPair pty;
    int status;
    ASSERT_TRUE(start_backend({"--line", pty.slave, "--speed", std::to_string(bps)}, &status));
    uint32_t now = 0;
    ASSERT_TRUE(tty_get_speed(pty.master, &now));
    EXPECT_EQ(now, bps);
    uint8_t block[kAuxConfigSize];
    bios_aux_read_config(block);
    EXPECT_EQ(aux_config_speed(block), bps);
    EXPECT_EQ(block[kAuxBaudByte], bps == 2400 ? 11 : kAuxBaudOther);
    platform_finish();
  }
}

// Discarding drops the bytes already read into the buffer and those the
// kernel still holds, and nothing that comes later.
TEST_F(LineTest, DiscardDropsWhatTheLineHadDelivered) {
  PtyPair pty;
  int status;
  ASSERT_TRUE(start_backend({"--line", pty.slave}, &status));
  write_all(pty.master, "greeting");
  for (int i = 0; i < 25 && !bios_aux_status(); ++i) wait_line_for(200);
  EXPECT_EQ(bios_aux_input(), 'g');  // the rest of the block stays buffered
  write_all(pty.master, "prompt> ");
  pollfd p = {line_poll_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);  // held by the kernel, not yet read
  bios_aux_discard();
  EXPECT_FALSE(bios_aux_status());
  write_all(pty.master, "reply");
  EXPECT_EQ(line_read_until("reply"), "reply");
}

// A listening socket on the loopback with an ephemeral port.
struct Listener {
  int port = 0;
  int fd = listen_loopback(&port);
  ~Listener() { close(fd); }
  std::string spec() const { return "tcp:127.0.0.1:" + std::to_string(port); }
};

TEST_F(LineTest, TcpCarriesBytesAndGoesSilentWhenThePeerCloses) {
  Listener listener;
  int status;
  ASSERT_TRUE(start_backend({"--line", listener.spec()}, &status));
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  line_send(all_bytes());
  EXPECT_FALSE(bios_aux_status());
  EXPECT_EQ(read_until(peer, std::string("\xfe\xff", 2)), all_bytes());
  write_all(peer, all_bytes());
  EXPECT_EQ(line_read_until(std::string("\xfe\xff", 2)), all_bytes());

  // SET BAUD on a TCP line is only kept.
  uint8_t block[kAuxConfigSize] = {};
  block[kAuxBaudByte] = 8;
  bios_aux_write_config(block);
  block[kAuxBaudByte] = 0;
  bios_aux_read_config(block);
  EXPECT_EQ(block[kAuxBaudByte], 8);
  send_break();  // nothing to do on TCP

  write_all(peer, "bye");
  close(peer);
  EXPECT_EQ(line_read_until("bye"), "bye");
  for (int i = 0; i < 3 && line_poll_fd() >= 0; ++i) wait_line_for(500);
  EXPECT_EQ(line_poll_fd(), -1) << "the closed line is left out of the poll";
  EXPECT_FALSE(bios_aux_status());
  EXPECT_EQ(bios_aux_input(), 0);
  line_send(std::string(4000, 'x'));  // dropped; SIGPIPE would end the test
  EXPECT_FALSE(bios_aux_status());
}

TEST_F(LineTest, ExecCarriesBytesAndGoesSilentWhenTheCommandEnds) {
  int status;
  ASSERT_TRUE(start_backend(
      {"--line", "exec:stty raw -echo; printf R; head -c 3 | tr a-z A-Z; printf ."}, &status));
  EXPECT_EQ(line_read_until("R"), "R");
  line_send("abc");
  EXPECT_EQ(line_read_until("ABC."), "ABC.");
  for (int i = 0; i < 10 && line_poll_fd() >= 0; ++i) wait_line_for(500);
  EXPECT_EQ(line_poll_fd(), -1);
  EXPECT_FALSE(bios_aux_status());
  line_send("more");
  EXPECT_FALSE(bios_aux_status());
  platform_finish();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the command was reaped";
  EXPECT_EQ(errno, ECHILD);
}

// The command's pty is raw from the start: bytes sent before the command
// reads anything are neither echoed nor translated, and every byte value
// passes both ways.
TEST_F(LineTest, ExecPtyIsRawBeforeTheCommandStarts) {
  const std::string dir_path = make_test_dir("exec");
  ASSERT_FALSE(dir_path.empty());
  const char* dir = dir_path.c_str();
  const std::string gate = std::string(dir) + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  int gate_fd = open(gate.c_str(), O_RDWR | O_NONBLOCK);  // held open: no open ever blocks
  ASSERT_GE(gate_fd, 0);
  int status;
  // The command waits for a byte at the gate, then gives back what it reads.
  ASSERT_TRUE(start_backend(
      {"--line", "exec:head -c 1 '" + gate + "' >/dev/null; head -c 256; printf END"}, &status));
  termios t;
  ASSERT_EQ(tcgetattr(line_poll_fd(), &t), 0);  // the command's side of the pty
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IXON | IXOFF | ISTRIP));
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

  line_send(all_bytes());
  EXPECT_FALSE(bios_aux_status());  // sent before the command reads
  write_all(gate_fd, "g");
  EXPECT_EQ(line_read_until("END"), all_bytes() + "END");
  platform_finish();
  close(gate_fd);
  unlink(gate.c_str());
  rmdir(dir);
}

TEST_F(LineTest, ExecCommandStillRunningIsEndedAndReapedAtFinish) {
  int status;
  ASSERT_TRUE(start_backend({"--line", "exec:printf up; exec sleep 100"}, &status));
  EXPECT_EQ(line_read_until("up"), "up");
  platform_finish();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// What the program writes last (the acknowledgement of a transfer's last
// packet, before EXIT or the end of input) reaches the command before its
// hang-up, run after run: here a shell that reads it a byte at a time,
// ignores the hang-up and stores what it read.
TEST_F(LineTest, ExecCommandReadsTheLastBytesBeforeItsHangUp) {
  const std::string dir_path = make_test_dir("last");
  ASSERT_FALSE(dir_path.empty());
  const char* dir = dir_path.c_str();
  const std::string got = std::string(dir) + "/got";
  const std::string command = "exec:trap '' HUP TERM; printf R; read -r x; printf %s \"$x\" >'" + got + "'";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    int status;
    ASSERT_TRUE(start_backend({"--line", command}, &status));
    EXPECT_EQ(line_read_until("R"), "R");  // the shell is up, reading
    line_send("Y-last\n");
    platform_finish();
    std::ifstream in(got);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Y-last");
    unlink(got.c_str());
  }
  rmdir(dir);
}

// A command that never reads what it was sent is ended all the same, after
// its moment to read.
TEST_F(LineTest, ExecCommandThatReadsNothingIsEndedAtFinish) {
  int status;
  ASSERT_TRUE(start_backend({"--line", "exec:printf up; exec sleep 100"}, &status));
  EXPECT_EQ(line_read_until("up"), "up");
  line_send("never read");
  platform_finish();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LineTest, NoLineNeverDeliversAndKeepsItsConfiguration) {
  int status;
  ASSERT_TRUE(start_backend({"--line", "none"}, &status));
  EXPECT_EQ(line_poll_fd(), -1);
  line_send("lost");
  EXPECT_FALSE(bios_aux_status());
  uint8_t block[kAuxConfigSize];
  bios_aux_read_config(block);
  EXPECT_EQ(block[kAuxBaudByte], 13);
  block[kAuxBaudByte] = 14;
  bios_aux_write_config(block);
  block[kAuxBaudByte] = 0;
  bios_aux_read_config(block);
  EXPECT_EQ(block[kAuxBaudByte], 14);
}

}  // namespace
