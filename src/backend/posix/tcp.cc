// A TCP connection as a line, for both programs: a serial-over-TCP server,
// an emulator's serial port, or a host listening with --listen.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/posix/posix.h"

void tcp_address_text(const char* prefix, const char* host, const char* port, char* text, size_t size) {
  const bool brackets = strchr(host, ':') != nullptr;  // an IPv6 address
  snprintf(text, size, "%s%s%s%s:%s", prefix, brackets ? "[" : "", host, brackets ? "]" : "", port);
}

int tcp_connect(const char* who, const char* name, const char* host, const char* port) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, port, &hints, &found);
  if (rc != 0) {
    fprintf(stderr, "%s: %s: getaddrinfo: %s\n", who, name, gai_strerror(rc));
    return -1;
  }
  // Every address the name has, in the resolver's order, until one answers.
  int fd = -1, err = 0;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    err = errno;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    fprintf(stderr, "%s: %s: connect: %s\n", who, name, strerror(err));
    return -1;
  }
  // Packets go out as they are written; every wait on the socket is a poll.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}
