// The Z-100 console module on a real terminal, for the reference tests:
//
//   z100_render [--raw] [--done PATH] FILE    draws FILE's bytes, then creates
//                                             PATH and waits for a line on stdin
//   z100_render --run PROGRAM [ARG...]        runs PROGRAM on a 24 x 80 pty:
//                                             its output drawn, the keys mapped
//
// Drawn means through z100_feed after z100_enter; --raw writes the bytes
// unchanged. The console's answers (ESC n) go back to PROGRAM.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/quodle86/z100.h"

namespace {

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Draws n bytes of host output on stdout; the console's answers go to reply_fd.
bool draw(Z100Console* z, const uint8_t* in, size_t n, int reply_fd) {
  static char out[4096 + kZ100RenderMax];
  size_t m = 0;
  for (size_t i = 0; i < n; i++) {
    m += z100_feed(z, in[i], out + m);
    if (m >= 4096 || i + 1 == n) {
      if (!write_all(1, out, m)) return false;
      m = 0;
    }
    uint8_t reply[kZ100ReplyMax];
    size_t r = z100_take_reply(z, reply, sizeof reply);
    if (r && reply_fd >= 0 && !write_all(reply_fd, reply, r)) return false;
  }
  return true;
}

int render_file(const char* path, const char* done, bool raw) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "z100_render: open %s: %s\n", path, strerror(errno));
    return 1;
  }
  // The bytes reach the terminal as written: no CR added before LF.
  struct termios tty;
  if (tcgetattr(1, &tty) == 0) {
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(1, TCSANOW, &tty);
  }
  Z100Console z;
  char start[kZ100RenderMax];
  if (!raw && !write_all(1, start, z100_enter(&z, start))) return 1;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    if (raw ? !write_all(1, buf, static_cast<size_t>(n)) : !draw(&z, buf, static_cast<size_t>(n), -1)) return 1;
  }
  close(fd);
  if (done) close(open(done, O_WRONLY | O_CREAT, 0644));
  char line[64];
  while (read(0, line, sizeof line) < 0 && errno == EINTR) {
  }
  return 0;
}

struct termios saved_tty;

void restore_tty() { tcsetattr(0, TCSANOW, &saved_tty); }

int run_program(char** argv) {
  struct winsize size{};
  size.ws_row = kZ100Rows;
  size.ws_col = kZ100Columns;
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    perror("z100_render: forkpty");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    fprintf(stderr, "z100_render: exec %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  if (tcgetattr(0, &saved_tty) == 0) {
    struct termios raw = saved_tty;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
    atexit(restore_tty);
  }
  Z100Console z;
  char start[kZ100RenderMax];
  write_all(1, start, z100_enter(&z, start));
  struct pollfd fds[2] = {{0, POLLIN, 0}, {master, POLLIN, 0}};
  uint8_t buf[4096];
  uint8_t keys[4096];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the program ended: its pty hung up
      if (!draw(&z, buf, static_cast<size_t>(n), master)) break;
    }
    if (fds[0].revents) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      size_t m = z100_map_keys(buf, static_cast<size_t>(n), keys, sizeof keys);
      if (!write_all(master, keys, m)) break;
    }
  }
  char end[kZ100RenderMax];
  write_all(1, end, z100_leave(&z, end));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  const char* done = nullptr;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (strcmp(argv[i], "--done") == 0 && i + 1 < argc) {
      done = argv[++i];
    } else if (strcmp(argv[i], "--run") == 0 && i + 1 < argc) {
      return run_program(argv + i + 1);
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    fprintf(stderr, "usage: z100_render [--raw] [--done PATH] FILE | z100_render --run PROGRAM [ARG...]\n");
    return 2;
  }
  return render_file(argv[i], done, raw);
}
