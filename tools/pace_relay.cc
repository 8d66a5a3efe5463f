// A paced serial line between two pty masters: each direction carries
// BITS/10 bytes a second, byte by byte as a UART delivers them (a byte that
// arrives while the wire is busy waits its turn; an idle wire earns no
// credit), and the bytes of each direction are counted.
//
// Usage: pace_relay BITS_PER_SECOND FD_A FD_B
// Runs until SIGTERM or SIGINT, or until both ends hung up, then prints
//   a_to_b=N b_to_a=M late_us=L
// where L is how late, on average, the relay's own wake-ups delivered the
// bytes due (the timer's latency on this machine: part of the floor).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kQueue = 1 << 16;  // bytes in flight per direction

volatile sig_atomic_t stop;
void on_stop(int) { stop = 1; }

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Direction {
  int from, to;                  // descriptors; -1 once hung up
  unsigned char bytes[kQueue];   // ring of bytes on the wire
  int64_t due[kQueue];           // when each is delivered
  int head, count;
  int64_t wire_free;             // when the wire finishes its last byte
  uint64_t delivered;
};

Direction dirs[2];
int64_t byte_ns;
int64_t late_ns, deliveries;  // for late_us

void take(Direction* d) {
  unsigned char buf[4096];
  int room = kQueue - d->count;
  if (room <= 0) return;
  ssize_t n = read(d->from, buf, room < static_cast<int>(sizeof buf) ? room : sizeof buf);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) d->from = -1;
    return;
  }
  int64_t t = now_ns();
  for (ssize_t i = 0; i < n; ++i) {
    int64_t start = d->wire_free > t ? d->wire_free : t;
    d->wire_free = start + byte_ns;
    int at = (d->head + d->count) % kQueue;
    d->bytes[at] = buf[i];
    d->due[at] = d->wire_free;
    ++d->count;
  }
}

// Delivers every byte whose time has come, in one write.
void deliver(Direction* d, int64_t t) {
  unsigned char buf[4096];
  int n = 0;
  while (n < d->count && n < static_cast<int>(sizeof buf) && d->due[(d->head + n) % kQueue] <= t) {
    buf[n] = d->bytes[(d->head + n) % kQueue];
    ++n;
  }
  if (n == 0) return;
  late_ns += now_ns() - d->due[(d->head + n - 1) % kQueue];
  ++deliveries;
  int done = 0;
  while (done < n) {
    ssize_t w = write(d->to, buf + done, n - done);
    if (w > 0) {
      done += static_cast<int>(w);
    } else if (w < 0 && errno == EAGAIN) {
      pollfd p = {d->to, POLLOUT, 0};
      poll(&p, 1, 100);
    } else if (w < 0 && errno != EINTR) {
      done = n;  // the far end is gone: the bytes are lost, as on a wire
    }
  }
  d->head = (d->head + n) % kQueue;
  d->count -= n;
  d->delivered += static_cast<uint64_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: pace_relay BITS_PER_SECOND FD_A FD_B\n");
    return 2;
  }
  long bits = atol(argv[1]);
  int a = atoi(argv[2]), b = atoi(argv[3]);
  byte_ns = 10 * int64_t{1000000000} / bits;  // start, 8 data bits, stop
  prctl(PR_SET_TIMERSLACK, 1000UL);           // byte times of some 87 us
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  dirs[0].from = a;
  dirs[0].to = b;
  dirs[1].from = b;
  dirs[1].to = a;
  while (!stop && (dirs[0].from >= 0 || dirs[1].from >= 0 || dirs[0].count || dirs[1].count)) {
    int64_t t = now_ns();
    for (Direction& d : dirs) deliver(&d, t);
    int64_t next = -1;
    for (Direction& d : dirs)
      if (d.count) {
        int64_t due = d.due[d.head];
        if (next < 0 || due < next) next = due;
      }
    pollfd p[2];
    int np = 0;
    for (Direction& d : dirs)
      if (d.from >= 0 && d.count < kQueue) p[np++] = {d.from, POLLIN, 0};
    timespec wait, *tp = nullptr;
    if (next >= 0) {
      int64_t left = next - now_ns();
      if (left < 0) left = 0;
      wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      tp = &wait;
    }
    if (ppoll(p, np, tp, nullptr) <= 0) continue;
    for (int i = 0; i < np; ++i) {
      if (!p[i].revents) continue;
      Direction* d = p[i].fd == dirs[0].from ? &dirs[0] : &dirs[1];
      if (p[i].revents & POLLIN) take(d);
      else d->from = -1;  // hung up with nothing left to read
    }
  }
  printf("a_to_b=%llu b_to_a=%llu late_us=%.1f\n", static_cast<unsigned long long>(dirs[0].delivered),
         static_cast<unsigned long long>(dirs[1].delivered), deliveries ? late_ns / 1e3 / deliveries : 0.0);
  return 0;
}
