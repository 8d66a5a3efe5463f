// Helpers for the tests of the real backend: starting it with options (here
// or in a child), pty pairs, reading a descriptor with a deadline, bounded
// waits, and a probe of whether a device is held.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "backend/quodle86/start.h"
#include "platform/platform.h"

// Keeps the test process's own terminal out of the backend: stdin becomes a
// pipe that never delivers and never ends (a stray key read hangs and times
// out instead of ending the test program).
inline void quiet_stdin() {
  static bool done;
  if (done) return;
  int p[2];
  if (pipe(p) != 0) return;
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  done = true;  // p[1] stays open for the life of the test program
}

// Starts the backend with `args` after the program name; `err` gets stderr.
inline bool start_backend(std::vector<std::string> args, int* status, std::string* err = nullptr) {
  static std::vector<std::string> words;  // the options may point into them
  words = args;
  words.insert(words.begin(), "quodle86");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  bool ok = platform_start(static_cast<int>(words.size()), argv.data(), status);
  std::string text = testing::internal::GetCapturedStderr();
  if (err) *err = text;
  return ok;
}

// A pty pair: the test holds the master, the backend opens the slave.
struct PtyPair {
  int master = -1;
  std::string slave;
  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~PtyPair() {
    if (master >= 0) close(master);
  }
};

// Reads fd until `want` has been seen or `ms` passed; gives all it read. The
// bound suits a loaded machine.
inline std::string read_until(int fd, const std::string& want, int ms = 30000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// platform_wait(true, false) that gives up after `ms`: a SIGALRM breaks
// the poll (a wait on a closed line would otherwise never end).
inline void wait_line_for(int ms) {
  struct sigaction quiet = {};
  quiet.sa_handler = [](int) {};
  sigaction(SIGALRM, &quiet, nullptr);
  itimerval t = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
  setitimer(ITIMER_REAL, &t, nullptr);
  platform_wait(true, false);
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
}

// What the line delivers until `want` has come or `ms` passed.
inline std::string line_read_until(const std::string& want, int ms = 30000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    while (bios_aux_status()) got.push_back(static_cast<char>(bios_aux_input()));
    if (got.find(want) != std::string::npos) break;
    wait_line_for(200);
  }
  return got;
}

inline void line_send(const std::string& bytes) {
  for (char c : bytes) bios_aux_output(static_cast<uint8_t>(c));
}

// A listening socket on the loopback with an ephemeral port, for a child or
// the backend to connect to.
inline int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 1);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Starts the backend on `device` in a child process (after `in_child`, when
// given) and gives its exit status and the first line it wrote to stderr.
struct ChildStart {
  int status;
  std::string err;
};
inline ChildStart start_in_child(const std::string& device, bool (*in_child)() = nullptr) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    if (in_child && !in_child()) _exit(98);
    std::string spec = device;
    char* argv[] = {const_cast<char*>("quodle86"), const_cast<char*>("--line"), spec.data(), nullptr};
    int child_status = 0;
    bool ok = platform_start(3, argv, &child_status);
    _exit(ok ? 99 : child_status);
  }
  close(err_pipe[1]);
  ChildStart got{-1, read_until(err_pipe[0], "\n")};
  close(err_pipe[0]);
  int wstatus;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) got.status = WEXITSTATUS(wstatus);
  return got;
}

// A probe of another program: true when it could not have `device` for
// itself. A device held with TIOCEXCL refuses anyone but root at the open
// (EBUSY); root gets in and meets the flock.
inline bool held_by_another(const std::string& device) {
  int other = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other < 0) return errno == EBUSY;
  const bool held = flock(other, LOCK_EX | LOCK_NB) != 0;
  close(other);  // releases a lock it took
  return held;
}
