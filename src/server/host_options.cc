/*
 * Turns the host's command line into a HostOptions record and holds the usage and version texts.
 * parse_host_options sets the defaults, then walks the arguments once, passing numbers to
 * parse_number and listen addresses to parse_listen. The first argument that fails ends the walk
 * with false, and the record may then be half filled, so it is only meaningful after true.
 */
#include "server/host_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/args.h"

const char kHostVersionText[] = "quodle-host 1.20\n";

// The defaults are typed out in this text, so a change to a constant such as kDefaultTries has to
// be repeated here.
const char kHostUsageText[] =
    "Usage: quodle-host [OPTION]...\n"
    "Serves a directory over the Quodle file-transfer protocol, on standard\n"
    "input and output unless --line or --listen says otherwise.\n"
    "\n"
    "  --dir DIR              the directory served (default: the current one)\n"
    "  --timeout SECONDS      wait this long for a packet (default: what the\n"
    "                         other side asks for, 5 when it asks for 0)\n"
    "  --tries N              timeouts in a row before a transfer is given up\n"
    "                         (default 10)\n"
    "  --line DEVICE          speak on a serial device or a pty\n"
    "  --listen [HOST:]PORT   accept one TCP connection (HOST 127.0.0.1 unless\n"
    "                         given; PORT 0 picks a free one) and serve it\n"
    "  -q, --quiet            no line per transfer on standard error\n"
    "  --help                 show this text and exit\n"
    "  --version              show the version and exit\n";

namespace {

constexpr char kWho[] = "quodle-host";

// The format must hold exactly one %s for arg; messages with nothing to insert end in %s and pass
// an empty string. The result is always false, so a caller can report and fail in one return.
bool bad(const char* format, const char* arg) {
  fprintf(stderr, "%s: ", kWho);
  fprintf(stderr, format, arg);
  fprintf(stderr, "\nTry 'quodle-host --help'.\n");
  return false;
}

bool parse_number(const char* name, const char* text, uint16_t low, uint16_t high, uint16_t* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // The first character must be a digit because strtol itself would accept leading blanks and a
  // sign. Number text too large for a long comes back as LONG_MAX and fails the upper bound.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || v < low || v > high) {
    fprintf(stderr, "%s: %s '%s': expected a number from %u to %u\nTry 'quodle-host --help'.\n", kWho,
            name, text, low, high);
    return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

bool copy_text(char* to, size_t size, const char* from, size_t len) {
  // Text that does not fit with its terminator is refused, not cut short; empty text is refused
  // too, which is how ":2000" fails for want of a host.
  if (len == 0 || len >= size) return false;
  memcpy(to, from, len);
  to[len] = '\0';
  return true;
}

// "[HOST:]PORT", with an IPv6 address in brackets.
bool parse_listen(const char* text, HostLineSpec* spec) {
  // The last colon splits host from port: "[::1]:2000" gives a host part of 5 characters, cut to
  // "::1" below, while "::1:2000" leaves "::1" without brackets and is refused.
  const char* colon = strrchr(text, ':');
  const char* port = colon ? colon + 1 : text;
  bool ok;
  if (!colon) {
    ok = copy_text(spec->host, sizeof spec->host, kDefaultListenHost, strlen(kDefaultListenHost));
  } else {
    const char* host = text;
    size_t len = static_cast<size_t>(colon - text);
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
      ++host;
      len -= 2;
      ok = true;
    } else {
      ok = memchr(host, ':', len) == nullptr;  // an IPv6 address needs its brackets
    }
    ok = ok && copy_text(spec->host, sizeof spec->host, host, len);
  }
  if (!ok || !copy_text(spec->port, sizeof spec->port, port, strlen(port)) ||
      !valid_port_text(spec->port))
    return bad("--listen '%s': expected [HOST:]PORT", text);
  return true;
}

}  // namespace

bool parse_host_options(int argc, char** argv, HostOptions* options) {
  // Zero in timeout means the option was not given; --timeout accepts nothing below 1, so the two
  // cases stay distinct.
  memset(options, 0, sizeof *options);
  options->dir = ".";
  options->tries = kDefaultTries;
  options->line.kind = HostLineKind::kStdio;
  bool have_line = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    int m;
    if (strcmp(arg, "--help") == 0) {
      // Parsing goes on after this, so a bad later argument still makes the whole call fail.
      options->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      options->version = true;
    } else if (strcmp(arg, "--quiet") == 0 || strcmp(arg, "-q") == 0) {
      options->quiet = true;
    } else if ((m = option_value(argc, argv, &i, "--dir", &value, kWho)) != 0) {
      if (m < 0) return false;
      if (value[0] == '\0') return bad("--dir needs a directory%s", "");
      // Only the pointer is kept, so the text must outlive the options.
      options->dir = value;
    } else if ((m = option_value(argc, argv, &i, "--timeout", &value, kWho)) != 0) {
      if (m < 0 || !parse_number("--timeout", value, 1, kMaxTimeoutOption, &options->timeout)) return false;
    } else if ((m = option_value(argc, argv, &i, "--tries", &value, kWho)) != 0) {
      if (m < 0 || !parse_number("--tries", value, 1, kMaxTriesOption, &options->tries)) return false;
    } else if ((m = option_value(argc, argv, &i, "--line", &value, kWho)) != 0 ||
               (m = option_value(argc, argv, &i, "--listen", &value, kWho)) != 0) {
      if (m < 0) return false;
      if (have_line) return bad("%s: only one of --line and --listen, once", arg);
      have_line = true;
      // Six characters are enough to tell the two apart, as "--listen" already differs at the
      // fifth.
      if (strncmp(arg, "--line", 6) == 0) {
        if (value[0] == '\0') return bad("--line needs a device%s", "");
        options->line.kind = HostLineKind::kDevice;
        options->line.device = value;
      } else {
        options->line.kind = HostLineKind::kListen;
        if (!parse_listen(value, &options->line)) return false;
      }
    } else {
      return bad("unknown option '%s'", arg);
    }
  }
  return true;
}
