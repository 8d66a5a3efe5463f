/*
 * Turns the host's command line into one ServerOptions record, and holds the usage and version
 * texts. parse_server_options lays down the defaults, then read_server_options has each option's
 * value written over them by a callback, with parse_line and parse_listen filling in the line
 * part. Checks that span several options wait until the last one has been read. A refusal travels
 * back as false and leaves the record partly filled.
 */
#include "backend/quodle-host/server_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/posix/args.h"
#include "version.h"

const char kServerVersionText[] = "quodle-host " QUODLE_VERSION "\n";

// The limits and defaults are typed out here, apart from the constants the parser uses, so a
// change to one has to be made in both places.
const char kServerUsageText[] =
    "Usage: quodle-host [OPTION]...\n"
    "Serves a directory over the Quodle file-transfer protocol, on standard\n"
    "input and output unless --line or --listen says otherwise.\n"
    "\n"
    "  -d, --dir DIR             the directory served (default: the current one)\n"
    "  -t, --timeout SECONDS     wait this long for a packet, 1 to 3600 (default:\n"
    "                            what the other side asks for, 5 when it asks for 0)\n"
    "  -n, --tries N             timeouts in a row before a transfer is given up,\n"
    "                            1 to 1000 (default 10)\n"
    "      --idle SECONDS        end when nothing has been read for SECONDS, up to\n"
    "                            86400 (default 0: never)\n"
    "  -l, --line DEVICE         speak on a serial device or a pty\n"
    "  -l, --line tcp:HOST:PORT  speak on a TCP connection to HOST:PORT (an emulator\n"
    "                            or terminal server whose serial port listens there)\n"
    "  -s, --speed BPS           set the device line to BPS bits per second\n"
    "      --listen [HOST:]PORT  accept one TCP connection (HOST 127.0.0.1 unless\n"
    "                            given; PORT 0 picks a free one) and serve it\n"
    "  -q, --quiet               no log lines on standard error\n"
    "  -h, --help                show this text and exit\n"
    "  -V, --version             show the version and exit\n";

namespace {

constexpr char kWho[] = "quodle-host";

// Numbered from 256, above every character code, so that these long-only options cannot collide
// with a short option's letter in the callback's switch.
enum : int { kListenOption = 256, kIdleOption };

// The leading colon has getopt keep its own messages to itself and report a missing argument as
// ':' instead of '?'.
constexpr char kShortOptions[] = ":d:t:n:l:s:qhV";
// With a null flag field getopt_long returns the last field, so a long option lands in the same
// case as its letter. The all-zero entry ends the table.
const option kLongOptions[] = {
    {"dir", required_argument, nullptr, 'd'},    {"timeout", required_argument, nullptr, 't'},
    {"tries", required_argument, nullptr, 'n'},  {"line", required_argument, nullptr, 'l'},
    {"speed", required_argument, nullptr, 's'},  {"listen", required_argument, nullptr, kListenOption},
    {"idle", required_argument, nullptr, kIdleOption},
    {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
};

// `format` must hold exactly one %s for `arg`; user text goes in as `arg`, never as the format.
// The result is false in every case, so a caller can report and fail in one return.
bool bad(const char* format, const char* arg) {
  fprintf(stderr, "%s: ", kWho);
  fprintf(stderr, format, arg);
  fputc('\n', stderr);
  return false;
}

template <typename T>
bool parse_number(const char* name, const char* text, T low, T high, T* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // strtol alone would accept leading blanks and a sign, so the first character must be a digit:
  // "+5", " 5" and "" are refused. "12x" fails at the unread x, and a number too big for long
  // through errno.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v < long{low} || v > long{high}) {
    fprintf(stderr, "%s: %s '%s': expected a number from %u to %u\n", kWho, name, text,
            static_cast<unsigned>(low), static_cast<unsigned>(high));
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// "[HOST:]PORT", with an IPv6 address in brackets.
bool parse_listen(const char* text, ServerLineSpec* spec) {
  // The last colon splits host from port: "[::1]:7000" gives "[::1]" and "7000", while a bare
  // "7000" has no colon and takes the default host.
  const char* colon = strrchr(text, ':');
  const char* port = colon ? colon + 1 : text;
  bool ok;
  if (!colon) {
    ok = args_copy_text(spec->host, sizeof spec->host, kDefaultListenHost, strlen(kDefaultListenHost));
  } else {
    const char* host = text;
    size_t len = static_cast<size_t>(colon - text);
    // The brackets are dropped before copying: "[::1]", length 5, becomes "::1", length 3.
    if (len >= 2 && host[0] == '[' && host[len - 1] == ']') {
      ++host;
      len -= 2;
      ok = true;
    } else {
      ok = memchr(host, ':', len) == nullptr;  // an IPv6 address needs its brackets
    }
    ok = ok && args_copy_text(spec->host, sizeof spec->host, host, len);
  }
  if (!ok || !args_copy_text(spec->port, sizeof spec->port, port, strlen(port)))
    return bad("--listen '%s': expected [HOST:]PORT", text);
  char what[kHostMax + kPortMax + 16];
  snprintf(what, sizeof what, "--listen '%s'", text);
  return check_port(kWho, what, spec->port);
}

// --line: a device or tcp:HOST:PORT, read as quodle86 reads its --line.
bool parse_line(const char* text, ServerLineSpec* spec) {
  LineSpec line;
  if (!parse_line_spec(kWho, text, &line)) return false;
  if (line.kind == LineKind::kDevice) {
    spec->kind = ServerLineKind::kDevice;
    spec->device = line.device;
  } else if (line.kind == LineKind::kTcp) {
    spec->kind = ServerLineKind::kTcp;
    // Copies the destination's full size, so the arrays in LineSpec must be at least as large as
    // those in ServerLineSpec.
    memcpy(spec->host, line.host, sizeof spec->host);
    memcpy(spec->port, line.port, sizeof spec->port);
  } else {
    return bad("--line '%s': expected a device or tcp:HOST:PORT", text);
  }
  return true;
}

bool read_server_options(int argc, char** argv, ServerOptions* options) {
  bool have_line = false;
  // Held back until every option is read, so that --speed may stand before or after the --line it
  // belongs to.
  uint32_t speed = 0;
  const bool ok = args_each_option(kWho, argc, argv, kShortOptions, kLongOptions, &options->help,
                                   &options->version, [&](int c) {
    switch (c) {
      case 'q': options->quiet = true; break;
      case 'd':
        if (optarg[0] == '\0') return bad("--dir needs a directory%s", "");
        // Keeps a pointer into argv, not a copy, so argv has to outlive the options.
        options->dir = optarg;
        break;
      case 't':
        // The lowest value accepted is 1, which leaves the 0 from the initial memset to mean that
        // no timeout was given.
        if (!parse_number<uint16_t>("--timeout", optarg, 1, kMaxTimeoutOption, &options->timeout)) return false;
        break;
      case 'n':
        if (!parse_number<uint16_t>("--tries", optarg, 1, kMaxTriesOption, &options->tries)) return false;
        break;
      case kIdleOption:
        if (!parse_number<uint32_t>("--idle", optarg, 0, kMaxIdleOption, &options->line.idle)) return false;
        break;
      case 's':
        if (!parse_speed(kWho, optarg, &speed)) return false;
        break;
      case 'l':
      case kListenOption:
        if (have_line) return bad("'%s': only one of --line and --listen, once", optarg);
        have_line = true;
        if (c == 'l') {
          if (!parse_line(optarg, &options->line)) return false;
        } else {
          options->line.kind = ServerLineKind::kListen;
          if (!parse_listen(optarg, &options->line)) return false;
        }
        break;
    }
    return true;
  });
  if (!ok) return false;
  if (optind < argc) return bad("unexpected argument '%s' (the line is --line or --listen)", argv[optind]);
  if (!check_speed_line(kWho, speed, options->line.kind == ServerLineKind::kDevice)) return false;
  options->line.speed = speed;
  return true;
}

}  // namespace

bool parse_server_options(int argc, char** argv, ServerOptions* options) {
  // Zero is already the wanted default for the idle limit (never) and the speed (keep the device's
  // own); only defaults that differ or deserve naming are set after it.
  memset(options, 0, sizeof *options);
  options->dir = ".";
  options->tries = kDefaultTries;
  options->line.kind = ServerLineKind::kStdio;
  if (read_server_options(argc, argv, options)) return true;
  try_help(kWho);
  return false;
}
