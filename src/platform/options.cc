/*
 * Turns the command line into an Options record and converts line speeds to and from the
 * configuration block's codes. parse_options walks argv once and hands each value to the parser
 * for its option; a parser that refuses a value prints the message itself, so its caller just
 * returns false. Rules that involve two options wait until the walk is over, which lets options
 * come in any order. The speed functions at the end share one table, whose index is the code
 * stored in the block.
 */
#include "platform/options.h"

#include <cstdio>
#include <cstring>

#include "platform/args.h"
#include "platform/platform.h"

const char kVersionText[] = "Quodle-86 1.20\n";

const char kUsageText[] =
    "Usage: quodle86 [OPTION]...\n"
    "A serial terminal and file-transfer program.\n"
    "\n"
    "  --line DEVICE         the line is a serial device or a pty (/dev/ttyUSB0)\n"
    "  --line tcp:HOST:PORT  the line is a TCP connection\n"
    "  --line exec:COMMAND   the line is COMMAND, run by /bin/sh on a raw pty\n"
    "  --line none           a line that never delivers a byte\n"
    "  --host-dir DIR        the directory the bundled host serves\n"
    "  --speed BPS           set the device line to BPS bits per second, any speed\n"
    "                        the device takes (115200); SET BAUD offers the table\n"
    "  --drive X=DIR         drive X: (A to Z) is the directory DIR\n"
    "  --8bit                the terminal shows 8-bit text (UTF-8): CONNECT passes\n"
    "                        the host's bytes 0x80-0xFF when SET PARITY is NONE\n"
    "  --help                show this text and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Without --line the line is the bundled host, quodle-host (found beside\n"
    "quodle86, then on PATH), on a pty of its own. It serves --host-dir, by\n"
    "default $XDG_DATA_HOME/quodle86/host or ~/.local/share/quodle86/host,\n"
    "created when missing. Settings are made with SET.\n";

namespace {

// The position is the code, so entries cannot be reordered: 9600 must stay at index
// kBaudCodeDefault (13), and baud_speed_code returns 0 and 4 literally for the rounded entries 45
// and 134.
constexpr uint32_t kBaudSpeeds[kBaudCodeCount] = {
    45, 50, 75, 110, 134, 150, 300, 600, 1200, 1800, 2000, 2400, 4800, 9600, 19200, 38400,
};

// Refuses an empty text as well as one that leaves no room for the NUL, so a 256-byte field takes
// at most 255 characters. `from` need not end at `len`.
bool copy_text(char* to, size_t size, const char* from, size_t len) {
  if (len == 0 || len >= size) return false;
  memcpy(to, from, len);
  to[len] = '\0';
  return true;
}

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:23" gives host
// "::1" and port "23", while "::1:23" is refused because the part before the last colon still
// contains one. "[]:23" fails in copy_text, its host being empty.
bool parse_tcp(const char* rest, LineSpec* spec) {
  const char* colon = strrchr(rest, ':');
  if (!colon) return false;
  const char* host = rest;
  size_t host_len = static_cast<size_t>(colon - rest);
  if (host_len >= 2 && host[0] == '[' && host[host_len - 1] == ']') {
    ++host;
    host_len -= 2;
  } else if (memchr(host, ':', host_len)) {
    return false;  // an IPv6 address needs its brackets
  }
  return copy_text(spec->host, sizeof spec->host, host, host_len) &&
         copy_text(spec->port, sizeof spec->port, colon + 1, strlen(colon + 1)) &&
         valid_port_text(spec->port);
}

}  // namespace

// Clears the whole spec first, so anything set in it earlier is lost. `device` and `command` point
// into `text`, which must outlive the spec. On failure the kind is left at kNone.
bool parse_line_spec(const char* text, LineSpec* spec) {
  memset(spec, 0, sizeof *spec);
  bool ok;
  if (strcmp(text, "none") == 0) {
    spec->kind = LineKind::kNone;
    ok = true;
  } else if (strncmp(text, "tcp:", 4) == 0) {
    spec->kind = LineKind::kTcp;
    ok = parse_tcp(text + 4, spec);
  } else if (strncmp(text, "exec:", 5) == 0) {
    spec->kind = LineKind::kExec;
    spec->command = text + 5;
    ok = text[5] != '\0';
  } else {
    spec->kind = LineKind::kDevice;
    spec->device = text;
    ok = text[0] != '\0';
  }
  if (!ok) {
    fprintf(stderr,
            "quodle86: --line '%s': expected a device, tcp:HOST:PORT, exec:COMMAND or none\n",
            text);
    spec->kind = LineKind::kNone;
  }
  return ok;
}

bool parse_drive_spec(const char* text, uint8_t* drive, const char** dir) {
  char letter = text[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // The tests run left to right and stop at the first failure, so a text of one character or none
  // is not read past its NUL.
  if (letter < 'A' || letter > 'Z' || text[1] != '=' || text[2] == '\0') {
    fprintf(stderr, "quodle86: --drive '%s': expected a letter A to Z, '=' and a directory\n",
            text);
    return false;
  }
  *drive = static_cast<uint8_t>(letter - 64);
  *dir = text + 2;
  return true;
}

// Mappings made through `map` stay in force even if a later option makes this return false. --help
// and --version just set flags, so a bad option after them still fails. A repeated --host-dir or
// --speed replaces the earlier value.
bool parse_options(int argc, char** argv, Options* options, MapDrive map) {
  memset(options, 0, sizeof *options);
  options->line.kind = LineKind::kBundled;
  bool have_line = false;
  // Kept in locals during the walk because parse_line_spec zeroes options->line: stored there
  // directly, a --speed given before --line would be lost.
  const char* host_dir = nullptr;
  uint32_t speed = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    int line = 0, drive_opt = 0, dir_opt = 0, speed_opt = 0;
    if (strcmp(arg, "--help") == 0) {
      options->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      options->version = true;
    } else if (strcmp(arg, "--8bit") == 0) {
      options->eight_bit = true;
    } else if ((line = option_value(argc, argv, &i, "--line", &value, "quodle86")) != 0) {
      if (line < 0) return false;
      if (have_line) {
        fprintf(stderr, "quodle86: --line given more than once\n");
        return false;
      }
      if (!parse_line_spec(value, &options->line)) return false;
      have_line = true;
    } else if ((drive_opt = option_value(argc, argv, &i, "--drive", &value, "quodle86")) != 0) {
      uint8_t drive;
      const char* dir;
      if (drive_opt < 0 || !parse_drive_spec(value, &drive, &dir)) return false;
      if (!map(drive, dir)) return false;
    } else if ((dir_opt = option_value(argc, argv, &i, "--host-dir", &value, "quodle86")) != 0) {
      if (dir_opt < 0) return false;
      if (value[0] == '\0') {
        fprintf(stderr, "quodle86: --host-dir needs a directory\n");
        return false;
      }
      host_dir = value;
    } else if ((speed_opt = option_value(argc, argv, &i, "--speed", &value, "quodle86")) != 0) {
      if (speed_opt < 0 || !parse_speed(value, &speed)) return false;
    } else {
      fprintf(stderr, "quodle86: unknown option '%s'\nTry 'quodle86 --help'.\n", arg);
      return false;
    }
  }
  if (host_dir && have_line) {
    fprintf(stderr, "quodle86: --host-dir is the bundled host's; it goes without --line\n");
    return false;
  }
  options->line.serve_dir = host_dir;
  // Zero can stand for "not given" because parse_speed refuses 0.
  if (speed != 0 && options->line.kind != LineKind::kDevice) {
    fprintf(stderr, "quodle86: --speed needs a device line (--line DEVICE)\n");
    return false;
  }
  options->line.speed = speed;
  return true;
}

uint32_t baud_code_speed(uint8_t code) {
  return code < kBaudCodeCount ? kBaudSpeeds[code] : kBaudSpeeds[kBaudCodeDefault];
}

// baud_speed_code answers 13 both for 9600 and for a speed it lacks, so the speed itself is
// compared to tell them apart. 115200 (0x1C200) stores 0xFF in byte 4 and 00 C2 01 00 in bytes 0
// to 3. Those four bytes are written for a named speed too, though aux_config_speed then goes by
// the code.
void aux_config_set_speed(uint8_t* block, uint32_t bps) {
  const uint8_t code = baud_speed_code(bps);
  const bool named = code != kBaudCodeDefault || bps == kBaudSpeeds[kBaudCodeDefault];
  block[kAuxBaudByte] = named ? code : kAuxBaudOther;
  for (int i = 0; i < 4; ++i) block[kAuxSpeedByte + i] = static_cast<uint8_t>(bps >> (8 * i));
}

uint32_t aux_config_speed(const uint8_t* block) {
  const uint8_t code = block[kAuxBaudByte];
  return code == kAuxBaudOther ? aux_config_bps(block) : baud_code_speed(code);
}

bool parse_speed(const char* text, uint32_t* bps) {
  uint64_t v = 0;
  const char* p = text;
  // Stopping once v passes UINT32_MAX keeps the 64-bit value from wrapping, however many digits
  // follow: the largest v multiplied is 4294967295. "4294967296" leaves the loop one too large and
  // is refused below.
  for (; *p >= '0' && *p <= '9' && v <= UINT32_MAX; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  if (p == text || *p != '\0' || v == 0 || v > UINT32_MAX) {
    fprintf(stderr, "quodle86: --speed '%s': expected a speed in bits per second, such as 115200\n",
            text);
    return false;
  }
  *bps = static_cast<uint32_t>(v);
  return true;
}

uint8_t baud_speed_code(uint32_t bps) {
  if (bps == 46) return 0;
  if (bps == 135) return 4;
  for (uint8_t code = 0; code < kBaudCodeCount; ++code)
    if (kBaudSpeeds[code] == bps) return code;
  return kBaudCodeDefault;
}
