// A lean stop-and-wait host for the benchmarks: on stdin/stdout (a pty end),
// it receives what an S starts (S, F, D, Z, B) into DIR, and sends the file
// an R names from DIR (S, F, D..., Z, B). One read per poll wakeup, one write
// per packet; nothing else. It is a reference for how little a side of the
// packet protocol needs per packet, and the benchmarks' host until the
// bundled one is there.
//
// Usage: lean_peer DIR      (ends when the line closes)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char kSoh = 1;
constexpr unsigned char kCr = 13;
constexpr int kInSize = 65536;
constexpr int kFileBuf = 65536;
constexpr int kResendMs = 2000;

unsigned char in[kInSize];
int in_pos, in_len;
const char* dir;

struct Packet {
  char type;
  int seq;
  int len;
  unsigned char data[96];
};

int tochar(int x) { return x + 32; }
int unchar(int c) { return c - 32; }
int check(const unsigned char* p, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += p[i];
  s &= 0xFF;
  return ((s + (s >> 6)) & 63) + 32;
}

// The other side's parameters from its Send-Init.
int send_max = 80;
unsigned char send_eol = kCr;
unsigned char quote = '#';
// Ours: longest packet 94, timeout 5, no padding, NUL pad, CR, '#'.
const unsigned char kInit[] = {'~', '%', ' ', '@', '-', '#'};

void take_init(const Packet& p) {
  if (p.len >= 1) send_max = unchar(p.data[0]) > 94 ? 94 : unchar(p.data[0]);
  if (p.len >= 5) send_eol = static_cast<unsigned char>(unchar(p.data[4]));
  if (p.len >= 6) quote = p.data[5];
}

void put(const unsigned char* b, int n) {
  while (n > 0) {
    ssize_t w = write(1, b, n);
    if (w > 0) {
      b += w;
      n -= static_cast<int>(w);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      _exit(0);
    }
  }
}

void send_packet(char type, int seq, const unsigned char* data, int n) {
  unsigned char b[100];
  b[0] = kSoh;
  b[1] = static_cast<unsigned char>(tochar(n + 3));
  b[2] = static_cast<unsigned char>(tochar(seq));
  b[3] = static_cast<unsigned char>(type);
  memcpy(b + 4, data, n);
  b[4 + n] = static_cast<unsigned char>(check(b + 1, n + 3));
  b[5 + n] = send_eol;
  put(b, n + 6);
}

// The next well-formed packet; false when the line closed, or (timeout_ms
// >= 0) nothing whole came in time. A bad packet is skipped.
bool next_packet(Packet* p, int timeout_ms) {
  for (;;) {
    // A line: up to the CR; the packet starts at its last SOH.
    for (int i = in_pos; i < in_len; ++i) {
      if (in[i] != kCr) continue;
      int start = -1;
      for (int j = i - 1; j >= in_pos; --j)
        if (in[j] == kSoh) {
          start = j;
          break;
        }
      int end = i;
      in_pos = i + 1;
      if (start < 0 || end - start < 5) goto next_line;
      {
        const unsigned char* b = in + start + 1;
        int n = unchar(b[0]) - 3;
        if (n < 0 || n > 91 || end - start - 1 != n + 4 || b[3 + n] != check(b, n + 3)) goto next_line;
        p->seq = unchar(b[1]);
        p->type = static_cast<char>(b[2]);
        p->len = n;
        memcpy(p->data, b + 3, n);
        return true;
      }
    next_line:;
      i = in_pos - 1;
    }
    if (in_pos > 0) {
      memmove(in, in + in_pos, in_len - in_pos);
      in_len -= in_pos;
      in_pos = 0;
    }
    if (in_len == kInSize) in_len = 0;  // a line without end: dropped
    pollfd pf = {0, POLLIN, 0};
    int r = poll(&pf, 1, timeout_ms);
    if (r == 0) return false;
    if (r < 0) continue;
    ssize_t got = read(0, in + in_len, kInSize - in_len);
    if (got > 0) in_len += static_cast<int>(got);
    else if (got == 0 || (errno != EAGAIN && errno != EINTR)) _exit(0);
  }
}

// ---- Receiving ----

unsigned char fbuf[kFileBuf];
int flen;
int out_fd = -1;

void flush_file() {
  if (out_fd >= 0 && flen) {
    if (write(out_fd, fbuf, flen) != flen) perror("lean_peer: write");
  }
  flen = 0;
}

void decode_into_file(const unsigned char* d, int n) {
  if (flen + n > kFileBuf) flush_file();
  for (int i = 0; i < n; ++i) {
    unsigned char c = d[i];
    if (c == quote && i + 1 < n) {
      unsigned char e = d[++i];
      c = (e & 0x7F) == quote ? e : static_cast<unsigned char>(((e & 0x7F) ^ 0x40) | (e & 0x80));
    }
    fbuf[flen++] = c;
  }
}

void receive(const Packet& first) {
  take_init(first);
  send_packet('Y', first.seq, kInit, sizeof kInit);
  int expected = (first.seq + 1) % 64;
  Packet p;
  while (next_packet(&p, -1)) {
    if (p.seq == (expected + 63) % 64) {  // a repeat: its answer again
      if (p.type == 'S') send_packet('Y', p.seq, kInit, sizeof kInit);
      else send_packet('Y', p.seq, nullptr, 0);
      continue;
    }
    if (p.seq != expected) {
      send_packet('N', expected, nullptr, 0);
      continue;
    }
    if (p.type == 'F') {
      char name[200];
      int n = p.len;
      while (n > 0 && p.data[n - 1] == '.') --n;
      snprintf(name, sizeof name, "%s/%.*s", dir, n, reinterpret_cast<char*>(p.data));
      for (char* c = name + strlen(dir) + 1; *c; ++c)
        if (*c == '/') *c = '_';
      out_fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      flen = 0;
    } else if (p.type == 'D') {
      decode_into_file(p.data, p.len);
    } else if (p.type == 'Z') {
      flush_file();
      if (out_fd >= 0) close(out_fd);
      out_fd = -1;
    }
    send_packet('Y', p.seq, nullptr, 0);
    expected = (expected + 1) % 64;
    if (p.type == 'B') return;
  }
}

// ---- Sending ----

int seq;

// Sends until acknowledged (a Y with its number, or an N for the next);
// false when the line closed or no answer came after many tries.
bool exchange(char type, const unsigned char* data, int n, Packet* reply) {
  for (int tries = 0; tries < 30; ++tries) {
    send_packet(type, seq, data, n);
    Packet p;
    while (next_packet(&p, kResendMs)) {
      if ((p.type == 'Y' && p.seq == seq) || (p.type == 'N' && p.seq == (seq + 1) % 64)) {
        if (reply) *reply = p;
        seq = (seq + 1) % 64;
        return true;
      }
      if (p.type == 'N') break;
      if (p.type == 'E') return false;
    }
  }
  return false;
}

void serve_file(const Packet& r) {
  char path[300];
  snprintf(path, sizeof path, "%s/%.*s", dir, r.len, reinterpret_cast<const char*>(r.data));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const char msg[] = "no such file";
    send_packet('E', 0, reinterpret_cast<const unsigned char*>(msg), sizeof msg - 1);
    return;
  }
  seq = 0;
  Packet ack;
  if (!exchange('S', kInit, sizeof kInit, &ack)) return;
  take_init(ack);
  if (!exchange('F', r.data, r.len, nullptr)) return;
  int budget = send_max - 3;
  unsigned char buf[kFileBuf];
  int blen = 0, bpos = 0;
  bool eof = false;
  for (;;) {
    unsigned char d[96];
    int n = 0;
    while (n < budget) {
      if (bpos == blen && !eof) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) eof = true;
        else blen = static_cast<int>(got), bpos = 0;
      }
      if (bpos == blen) break;
      unsigned char b = buf[bpos];
      unsigned char low = b & 0x7F;
      int width = (low < 0x20 || low == 0x7F || low == quote) ? 2 : 1;
      if (n + width > budget) break;
      if (width == 2) {
        d[n++] = quote;
        d[n++] = low == quote ? b : static_cast<unsigned char>(b ^ 0x40);
      } else {
        d[n++] = b;
      }
      ++bpos;
    }
    if (n == 0) break;
    if (!exchange('D', d, n, nullptr)) return;
  }
  close(fd);
  if (!exchange('Z', nullptr, 0, nullptr)) return;
  exchange('B', nullptr, 0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: lean_peer DIR\n");
    return 2;
  }
  dir = argv[1];
  if (isatty(0)) {
    termios t;
    tcgetattr(0, &t);
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  Packet p;
  while (next_packet(&p, -1)) {
    if (p.type == 'S') receive(p);
    else if (p.type == 'R') serve_file(p);
    else send_packet('N', p.seq, nullptr, 0);
  }
  return 0;
}
