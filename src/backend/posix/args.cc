/*
 * Checks the texts given for the line, port and speed options and words the errors getopt_long
 * finds. Each check prints its own message to stderr and returns false, leaving the caller to
 * decide whether to go on. parse_line_spec picks the kind of line from the prefix and sends tcp:
 * texts through parse_tcp, which ends in check_port. Host and port are copied into the spec, but
 * device and command point into the caller's text, which must outlive it.
 */
#include "backend/posix/args.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Refuses an empty text and one that leaves no room for the NUL: a buffer of 16 takes at most 15
// characters. `to` is untouched on failure, and `from` needs no terminator.
bool args_copy_text(char* to, size_t size, const char* from, size_t len) {
  if (len == 0 || len >= size) return false;
  memcpy(to, from, len);
  to[len] = '\0';
  return true;
}

namespace {

// The long options whose names begin with the `len` characters of `word`.
int long_matches(const option* longopts, const char* word, size_t len, const option** first) {
  // If the options were line and line-log, "lin" would count 2 but "line" 1, wherever it stands in
  // the table. `first` is not set when nothing matches.
  int n = 0;
  for (const option* o = longopts; o->name; ++o) {
    if (strncmp(o->name, word, len) != 0) continue;
    if (strlen(o->name) == len) {  // an exact name is never ambiguous
      *first = o;
      return 1;
    }
    if (n++ == 0) *first = o;
  }
  return n;
}

bool parse_tcp(const char* program, const char* text, LineSpec* spec) {
  const char* rest = text + 4;
  // The last colon starts the port, so tcp:box:23 splits into box and 23. Without a colon host_len
  // stays 0 and the text is refused below.
  const char* colon = strrchr(rest, ':');
  const char* host = rest;
  size_t host_len = colon ? static_cast<size_t>(colon - rest) : 0;
  if (host_len >= 2 && host[0] == '[' && host[host_len - 1] == ']') {
    ++host;
    host_len -= 2;
  } else if (colon && memchr(host, ':', host_len)) {
    colon = nullptr;  // an IPv6 address needs its brackets
  }
  if (!colon || !args_copy_text(spec->host, sizeof spec->host, host, host_len) ||
      !args_copy_text(spec->port, sizeof spec->port, colon + 1, strlen(colon + 1))) {
    fprintf(stderr, "%s: --line '%s': expected tcp:HOST:PORT (tcp:[ADDRESS]:PORT for IPv6)\n",
            program, text);
    return false;
  }
  char what[kHostMax + kPortMax + 16];
  snprintf(what, sizeof what, "--line '%s'", text);
  return check_port(program, what, spec->port);
}

}  // namespace

void try_help(const char* program) { fprintf(stderr, "Try '%s --help'.\n", program); }

void report_bad_option(const char* program, int c, char** argv, const option* longopts) {
  // getopt_long has moved past a long option's word; a short option is
  // known by optopt alone (it may sit inside a cluster such as -8x).
  const char* word = optind > 0 ? argv[optind - 1] : "";
  const bool is_long = strncmp(word, "--", 2) == 0 && word[2] != '\0';
  // The name ends at '=', so --speed=9600 is looked up by the 5 characters of speed.
  const size_t len = is_long ? strcspn(word + 2, "=") : 0;
  const option* found = nullptr;
  const int matches = is_long ? long_matches(longopts, word + 2, len, &found) : 0;
  // Inside a cluster optind has not moved on yet, so word can be a correct long option before it.
  // optopt settles it: 0 for an unknown or ambiguous long option, otherwise the val of the one at
  // fault.
  const bool long_error = is_long && (optopt == 0 || (matches == 1 && found->val == optopt));
  if (!long_error) {
    if (c == ':')
      fprintf(stderr, "%s: -%c needs a value\n", program, optopt);
    else
      fprintf(stderr, "%s: unknown option '-%c'\n", program, optopt);
    return;
  }
  if (matches > 1) {
    fprintf(stderr, "%s: option '%.*s' is ambiguous:", program, static_cast<int>(len + 2), word);
    for (const option* o = longopts; o->name; ++o)
      if (strncmp(o->name, word + 2, len) == 0) fprintf(stderr, " --%s", o->name);
    fputc('\n', stderr);
  } else if (matches == 0) {
    fprintf(stderr, "%s: unknown option '%.*s'\n", program, static_cast<int>(len + 2), word);
  } else if (c == ':') {
    fprintf(stderr, "%s: --%s needs a value\n", program, found->name);
  } else {
    fprintf(stderr, "%s: --%s takes no value\n", program, found->name);
  }
}

bool valid_port_text(const char* text) {
  if (text[0] == '\0') return false;
  if (text[0] < '0' || text[0] > '9') return true;  // a service name
  uint32_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Checked after every digit, so value is at most 65535 before it is multiplied and cannot
    // overflow, however long the text.
    if (value > 65535) return false;
  }
  return true;
}

bool check_port(const char* program, const char* what, const char* port) {
  if (valid_port_text(port)) return true;
  fprintf(stderr, "%s: %s: port '%s': expected a number from 0 to 65535 or a service name\n",
          program, what, port);
  return false;
}

bool parse_line_spec(const char* program, const char* text, LineSpec* spec) {
  memset(spec, 0, sizeof *spec);
  bool ok;
  if (strcmp(text, "none") == 0) {
    spec->kind = LineKind::kNone;
    ok = true;
  } else if (strncmp(text, "tcp:", 4) == 0) {
    spec->kind = LineKind::kTcp;
    // parse_tcp has already printed its message, so this branch returns without reaching the
    // general one below.
    if (!parse_tcp(program, text, spec)) {
      spec->kind = LineKind::kNone;
      return false;
    }
    return true;
  } else if (strncmp(text, "exec:", 5) == 0) {
    spec->kind = LineKind::kExec;
    spec->command = text + 5;
    ok = text[5] != '\0';
  } else {
    // Whatever has no known prefix is taken as a device name. The prefixes are case-sensitive, so
    // TCP:box:23 ends up here too.
    spec->kind = LineKind::kDevice;
    spec->device = text;
    ok = text[0] != '\0';
  }
  if (!ok) {
    fprintf(stderr, "%s: --line '%s': expected a device, tcp:HOST:PORT, exec:COMMAND or none\n",
            program, text);
    spec->kind = LineKind::kNone;
  }
  return ok;
}

bool parse_speed(const char* program, const char* text, uint32_t* bps) {
  uint64_t v = 0;
  const char* p = text;
  // Stops once v passes 32 bits, which keeps the 64-bit sum from overflowing. 4294967296 is one
  // too many and is refused below, as are 0, a sign and trailing characters.
  for (; *p >= '0' && *p <= '9' && v <= UINT32_MAX; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  if (p == text || *p != '\0' || v == 0 || v > UINT32_MAX) {
    fprintf(stderr, "%s: --speed '%s': expected a speed in bits per second, such as 115200\n",
            program, text);
    return false;
  }
  *bps = static_cast<uint32_t>(v);
  return true;
}

bool check_speed_line(const char* program, uint32_t bps, bool device_line) {
  // 0 stands for no speed given; parse_speed never accepts it as a value.
  if (bps == 0 || device_line) return true;
  fprintf(stderr, "%s: --speed needs a device line (--line DEVICE)\n", program);
  return false;
}
