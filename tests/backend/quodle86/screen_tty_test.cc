// The real console's gathered output and the line waits of the real
// backend: a child process runs the backend with a pty as its terminal and
// another pty as its line; the test plays the terminal and the host.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <string>

#include "backend/quodle86/options.h"
#include "platform/speeds.h"
#include "tty_helpers.h"

namespace {

struct Child {
  pid_t pid = -1;
  int master = -1;  // the child's terminal
  ~Child() {
    if (master >= 0) close(master);
  }
};

Child spawn(const std::function<int()>& body) {
  Child c;
  winsize size = {25, 80, 0, 0};
  c.pid = forkpty(&c.master, nullptr, nullptr, &size);
  if (c.pid == 0) _exit(body());
  return c;
}

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Two seconds of frames at most every 20 ms: some 100 of them.
int64_t frames_deadline_ns() { return monotonic_ns() + 2000000000LL; }

int start_with(std::vector<std::string> args) {
  int status = 0;
  return start_backend(args, &status) ? 0 : 100 + status;
}

// The child's exit status, or -1 when it has not ended within `ms` (it is
// then killed).
int exit_within(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 200;
    usleep(10 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Text written just before a wait that blocks is on the screen while the
// wait goes on: the test sees it before it types the key that ends the wait.
TEST(Screen, ABlockingWaitShowsWhatWasWrittenFirst) {
  for (bool line : {false, true}) {
    SCOPED_TRACE(line ? "line and keyboard" : "keyboard");
    Child c = spawn([line] {
      if (int rc = start_with({"--line", "none"})) return rc;
      dos_display_string("shown before the wait");
      while (!dos_input_status()) platform_wait(line, true);
      return dos_direct_io(0xFF) == 'k' ? 0 : 1;
    });
    EXPECT_NE(read_until(c.master, "shown before the wait", 10000).find("shown before the wait"),
              std::string::npos);
    write_all(c.master, "k");
    EXPECT_EQ(exit_within(c.pid, 10000), 0);
  }
}

// Many updates written between key looks that find nothing, more than the
// screen buffer holds: the terminal gets every byte, in order, and the last
// of them as soon as the program blocks.
TEST(Screen, EveryUpdateReachesTheTerminalInOrder) {
  constexpr int kUpdates = 20000;
  std::string expect;
  for (int i = 0; i < kUpdates; ++i) {
    expect += 'u';
    expect += std::to_string(i);
    expect += ' ';
  }
  expect += "last";
  Child c = spawn([] {
    if (int rc = start_with({"--line", "none"})) return rc;
    for (int i = 0; i < kUpdates; ++i) {
      char u[16];
      snprintf(u, sizeof u, "u%d ", i);
      dos_display_string(u);
      if (dos_input_status()) return 2;
    }
    dos_display_string("last");
    return dos_key_echo() == 'k' ? 0 : 1;
  });
  std::string got = read_until(c.master, "last", 20000);
  EXPECT_EQ(got, expect);
  write_all(c.master, "k");
  EXPECT_EQ(exit_within(c.pid, 10000), 0);
}

// While the rest of a packet is slept for by its time on the line, a key
// ends the wait at once; and a rest that arrives far sooner than the stated
// speed (45 bit/s: some 20 s for it) would bring it is taken whole, after no
// more than a short first sleep.
TEST(Screen, AKeyEndsTheWaitForTheRestOfAPacketOnASlowLine) {
  PtyPair host;
  ASSERT_FALSE(host.slave.empty());
  termios raw;
  tcgetattr(host.master, &raw);
  cfmakeraw(&raw);
  tcsetattr(host.master, TCSANOW, &raw);
  const std::string slave = host.slave;
  const std::string rest(91, 'r');  // SEQ, TYPE, data, CHECK and the end-of-line
  Child c = spawn([slave, rest] {
    if (int rc = start_with({"--line", slave})) return rc;
    uint8_t block[kAuxConfigSize];
    bios_aux_read_config(block);
    aux_config_set_speed(block, 45);
    bios_aux_write_config(block);
    dos_display_string("ready");
    // SOH and LEN come first; LEN announces 91 more bytes.
    std::string head;
    while (head.size() < 2) {
      while (bios_aux_status() && head.size() < 2) head.push_back(static_cast<char>(bios_aux_input()));
      if (head.size() < 2) platform_wait(true, false);
    }
    if (head != std::string("\x01~", 2)) return 3;
    platform_expect_line_bytes(91);
    dos_display_string("waiting");
    while (!dos_input_status() && !bios_aux_status()) platform_wait(true, true);
    if (!dos_input_status() || dos_direct_io(0xFF) != 'k') return 4;
    dos_display_string("key");
    std::string got;
    while (got.size() < rest.size()) {
      while (bios_aux_status()) got.push_back(static_cast<char>(bios_aux_input()));
      if (got.size() < rest.size()) platform_wait(true, true);
    }
    return got == rest ? 0 : 5;
  });
  ASSERT_NE(read_until(c.master, "ready", 10000).find("ready"), std::string::npos);
  write_all(host.master, std::string("\x01~", 2));
  ASSERT_NE(read_until(c.master, "waiting", 10000).find("waiting"), std::string::npos);
  write_all(c.master, "k");
  ASSERT_NE(read_until(c.master, "key", 10000).find("key"), std::string::npos);
  write_all(host.master, rest);
  EXPECT_EQ(exit_within(c.pid, 10000), 0);
}

// A terminal that reads nothing never holds a transfer back: with the frames
// on, writes the terminal refuses are not waited for, and what it gets once
// it reads again ends with the latest frame, not a queue of old ones.
TEST(Screen, FramesNeverWaitForATerminalThatDoesNotRead) {
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  static int latest, frames;
  Child c = spawn([&done] {
    close(done[0]);
    if (int rc = start_with({"--line", "none"})) return rc;
    // Frames of some 4 KB: a few fill what a pty holds, and the two seconds
    // of the loop offer some hundred.
    static auto write_frame = [] {
      char head[32];
      snprintf(head, sizeof head, "\x1bHv=%d;", latest);
      dos_display_string(head);
      dos_display_string(std::string(4000, 'x').c_str());
      dos_frame_written();
      ++frames;
    };
    dos_frames_start([] { write_frame(); });
    const int64_t until = frames_deadline_ns();
    while (monotonic_ns() < until) {
      ++latest;
      if (dos_frame_due()) {
        write_frame();
      } else {
        dos_frame_held();
      }
      dos_input_status();  // where a transfer looks at the keyboard, held frames go out when due
    }
    write_frame();  // what the display holds at the end goes out at the end
    dos_frames_stop();
    char report[32];
    const int n = snprintf(report, sizeof report, "%d %d\n", frames, latest);
    if (write(done[1], report, n) != n) return 3;
    dos_display_string("end");
    return dos_key_echo() == 'k' ? 0 : 1;
  });
  close(done[1]);
  // The child ends its loop without the terminal reading a byte.
  pollfd p = {done[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the frames waited for the terminal";
  char report[32] = {};
  ASSERT_GT(read(done[0], report, sizeof report - 1), 0);
  close(done[0]);
  int written = 0, last = 0;
  ASSERT_EQ(sscanf(report, "%d %d", &written, &last), 2);
  EXPECT_GE(written, 2);
  const std::string got = read_until(c.master, "end", 20000);
  const size_t at = got.rfind("v=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(atoi(got.c_str() + at + 2), last) << "the last frame holds the latest value";
  write_all(c.master, "k");
  EXPECT_EQ(exit_within(c.pid, 10000), 0);
}

}  // namespace
