// The stop-and-wait limit of a pty pair: one side writes a 96-byte line (the
// longest packet with its end-of-line), the other answers with a 6-byte reply
// (an acknowledgement), one write each, both blocking in poll(). Prints round
// trips per second and each side's CPU per round trip.
//
// Usage: pingpong [SECONDS]     (default 2)
// Output: one line of key=value pairs:
//   round_trips=N seconds=S rtt_per_s=R ping_cpu_us=C pong_cpu_us=C
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLine = 96;
constexpr int kReply = 6;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// Reads exactly `n` bytes, blocking in poll between reads; false at EOF.
bool read_all(int fd, char* buf, int n) {
  int got = 0;
  while (got < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ssize_t r = read(fd, buf + got, n - got);
    if (r > 0) got += static_cast<int>(r);
    else if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
  }
  return true;
}

bool write_all(int fd, const char* buf, int n) {
  int done = 0;
  while (done < n) {
    ssize_t r = write(fd, buf + done, n - done);
    if (r > 0) done += static_cast<int>(r);
    else if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  return true;
}

void make_raw(int fd) {
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    perror("pingpong: openpty");
    return 1;
  }
  make_raw(slave);
  make_raw(master);
  pid_t pid = fork();
  if (pid == 0) {
    // The answering side, on the slave: a reply for every whole line.
    close(master);
    char line[kLine];
    char reply[kReply] = {1, '#', ' ', 'Y', '$', '\r'};
    while (read_all(slave, line, kLine))
      if (!write_all(slave, reply, kReply)) break;
    _exit(0);
  }
  close(slave);
  char line[kLine];
  memset(line, 'x', sizeof line);
  line[0] = 1;
  line[kLine - 1] = '\r';
  char reply[kReply];
  long trips = 0;
  double start = now(), end = start + seconds, t = start;
  while (t < end) {
    // Checking the clock every 64 round trips keeps it out of the figure.
    for (int i = 0; i < 64; ++i) {
      if (!write_all(master, line, kLine) || !read_all(master, reply, kReply)) {
        fprintf(stderr, "pingpong: the pty failed\n");
        return 1;
      }
    }
    trips += 64;
    t = now();
  }
  double took = t - start;
  rusage mine;
  getrusage(RUSAGE_SELF, &mine);
  close(master);
  int status;
  rusage theirs;
  wait4(pid, &status, 0, &theirs);
  printf("round_trips=%ld seconds=%.3f rtt_per_s=%.0f ping_cpu_us=%.2f pong_cpu_us=%.2f\n", trips, took,
         trips / took, cpu_seconds(mine) / trips * 1e6, cpu_seconds(theirs) / trips * 1e6);
  return 0;
}
