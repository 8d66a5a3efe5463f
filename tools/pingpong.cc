// The stop-and-wait limit of a pty pair: one side writes a 96-byte line (the
// longest packet with its end-of-line), the other answers with a 6-byte reply
// (an acknowledgement), one write each, both blocking in poll(). Prints round
// trips per second and each side's CPU per round trip.
//
// Usage: pingpong [SECONDS [RELAY BITS_PER_SECOND]]     (default 2 seconds)
// With a relay (pace_relay), the two sides talk through it over two pty
// pairs, paced at BITS_PER_SECOND: the floor of a paced line, where
// line_share tells how much of the time the line carried bytes.
// Output: one line of key=value pairs:
//   round_trips=N seconds=S rtt_per_s=R ping_cpu_us=C pong_cpu_us=C [line_share=F]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// A pty pair, both ends raw; false after a message.
bool raw_pair(int* master, int* slave) {
  if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) {
    perror("pingpong: openpty");
    return false;
  }
  make_raw(*slave);
  make_raw(*master);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  const char* relay = argc > 3 ? argv[2] : nullptr;
  long bps = argc > 3 ? atol(argv[3]) : 0;
  int master, slave;
  if (!raw_pair(&master, &slave)) return 1;
  int ping_fd = master, pong_fd = slave;
  pid_t relay_pid = -1;
  if (relay) {
    // Ping on one pair's slave, pong on the other's, the relay between the masters.
    int master2, slave2;
    if (!raw_pair(&master2, &slave2)) return 1;
    relay_pid = fork();
    if (relay_pid == 0) {
      char a[16], b[16], rate[24];
      snprintf(a, sizeof a, "%d", master);
      snprintf(b, sizeof b, "%d", master2);
      snprintf(rate, sizeof rate, "%ld", bps);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(relay, relay, rate, a, b, static_cast<char*>(nullptr));
      _exit(127);
    }
    ping_fd = slave;
    pong_fd = slave2;
    close(master);
    close(master2);
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The answering side: a reply for every whole line.
    if (ping_fd != pong_fd) close(ping_fd);
    char line[kLine];
    char reply[kReply] = {1, '#', ' ', 'Y', '$', '\r'};
    while (read_all(pong_fd, line, kLine))
      if (!write_all(pong_fd, reply, kReply)) break;
    _exit(0);
  }
  close(pong_fd);
  master = ping_fd;
  char line[kLine];
  memset(line, 'x', sizeof line);
  line[0] = 1;
  line[kLine - 1] = '\r';
  char reply[kReply];
  long trips = 0;
  double start = now(), end = start + seconds, t = start;
  const int batch = relay ? 1 : 64;
  while (t < end) {
    // Checking the clock every 64 round trips keeps it out of the figure.
    for (int i = 0; i < batch; ++i) {
      if (!write_all(master, line, kLine) || !read_all(master, reply, kReply)) {
        fprintf(stderr, "pingpong: the pty failed\n");
        return 1;
      }
    }
    trips += batch;
    t = now();
  }
  double took = t - start;
  rusage mine;
  getrusage(RUSAGE_SELF, &mine);
  close(master);
  if (relay_pid > 0) {  // the answering side's end of the line goes with it
    kill(relay_pid, SIGTERM);
    waitpid(relay_pid, nullptr, 0);
  }
  int status;
  rusage theirs;
  wait4(pid, &status, 0, &theirs);
  printf("round_trips=%ld seconds=%.3f rtt_per_s=%.0f ping_cpu_us=%.2f pong_cpu_us=%.2f", trips, took,
         trips / took, cpu_seconds(mine) / trips * 1e6, cpu_seconds(theirs) / trips * 1e6);
  if (relay_pid > 0) {
    printf(" line_share=%.4f", trips * double{kLine + kReply} / (bps / 10.0) / took);
  }
  printf("\n");
  return 0;
}
