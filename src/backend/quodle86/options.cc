/*
 * Turns the command line into an Options record, and passes drive mappings on while it is still
 * reading. parse_options clears the record, presets the bundled host and hands over to
 * read_terminal_options, which takes the options first, then the operands, then makes the checks
 * that need both. Messages are printed where an error is found, so callers pass on just a false. A
 * mapping handed to the mapper is not taken back when a later argument turns out bad.
 */
#include "backend/quodle86/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "backend/posix/args.h"
#include "platform/platform.h"
#include "version.h"

const char kVersionText[] = "Quodle-86 " QUODLE_VERSION "\n";

// platform_start prints this with fputs, so a '%' in it needs no doubling. An option added here
// also needs its entries in the getopt tables and the switch below.
const char kUsageText[] =
    "Usage: quodle86 [OPTION]... [LINE]\n"
    "A serial terminal and file-transfer program; LINE, an operand, is --line LINE.\n"
    "\n"
    "  -l, --line DEVICE         the line is a serial device or a pty (/dev/ttyUSB0)\n"
    "  -l, --line tcp:HOST:PORT  the line is a TCP connection\n"
    "  -l, --line exec:COMMAND   the line is COMMAND, run by /bin/sh on a raw pty\n"
    "  -l, --line none           a line that never delivers a byte\n"
    "  -s, --speed BPS           set the device line to BPS bits per second, any\n"
    "                            speed it takes (115200); SET BAUD offers the table\n"
    "      --host-dir DIR        the directory the bundled host serves\n"
    "  -d, --drive X=DIR         drive X: (A to Z) is the directory DIR\n"
    "  -8, --8bit                this terminal shows 8-bit bytes: CONNECT passes\n"
    "                            bytes 0x80 to 0xFF through when parity is NONE\n"
    "  -z, --z100                CONNECT is a Z-100 console: the host's screen is\n"
    "                            24x80, drawn from its Z-100 sequences, and keys go\n"
    "                            as the Z-100 sends them; without it the host's\n"
    "                            bytes pass unchanged, its pty this terminal's size\n"
    "  -h, --help                show this text and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "Without a line it is the bundled host, quodle-host (found beside quodle86,\n"
    "then on PATH), on a pty of its own. It serves --host-dir, by default\n"
    "$XDG_DATA_HOME/quodle86/host or ~/.local/share/quodle86/host, created when\n"
    "missing. Settings are made with SET.\n";

namespace {

constexpr char kWho[] = "quodle86";

// Long-only options have codes past every character.
enum : int { kHostDirOption = 256 };

// The leading ':' makes a missing value ':' rather than '?'.
constexpr char kShortOptions[] = ":l:s:d:8zhV";
// Options with a short form return its letter, so one switch case serves both spellings.
// getopt_long needs the row of zeros to find the end.
const option kLongOptions[] = {
    {"line", required_argument, nullptr, 'l'},   {"speed", required_argument, nullptr, 's'},
    {"drive", required_argument, nullptr, 'd'},  {"host-dir", required_argument, nullptr, kHostDirOption},
    {"8bit", no_argument, nullptr, '8'},         {"z100", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
};

// Shared by --line and the operands, so "-l none /dev/ttyUSB0" is refused just as two operands
// are.
bool set_line(const char* text, Options* options, bool* have_line) {
  if (*have_line) {
    fprintf(stderr, "%s: more than one line: '%s' after --line or an operand\n", kWho, text);
    return false;
  }
  *have_line = true;
  return parse_line_spec(kWho, text, &options->line);
}

// The options without the closing "Try" line. False after a message, or
// with *mapper_refused after the mapper's own.
bool read_terminal_options(int argc, char** argv, Options* options, MapDrive map, bool* mapper_refused) {
  bool have_line = false;
  const char* host_dir = nullptr;
  // 0 stands for no --speed given.
  uint32_t speed = 0;
  const bool ok = args_each_option(kWho, argc, argv, kShortOptions, kLongOptions, &options->help,
                                   &options->version, [&](int c) {
    switch (c) {
      case '8': options->eight_bit = true; break;
      case 'z': options->z100 = true; break;
      case 'l':
        if (!set_line(optarg, options, &have_line)) return false;
        break;
      case 's':
        if (!parse_speed(kWho, optarg, &speed)) return false;
        break;
      case 'd': {
        uint8_t drive;
        const char* dir;
        if (!parse_drive_spec(optarg, &drive, &dir)) return false;
        // Mappings are made in command-line order. The flag tells a refusal by the mapper from a
        // malformed X=DIR, which still gets the "Try" line.
        if (!map(drive, dir)) {
          *mapper_refused = true;
          return false;
        }
        break;
      }
      case kHostDirOption:
        // getopt_long accepts "--host-dir=" as a value that is empty, so required_argument alone
        // does not rule this out.
        if (optarg[0] == '\0') {
          fprintf(stderr, "%s: --host-dir needs a directory\n", kWho);
          return false;
        }
        host_dir = optarg;
        break;
    }
    return true;
  });
  if (!ok) return false;
  // getopt_long has left optind at the first operand.
  for (int i = optind; i < argc; ++i)
    if (!set_line(argv[i], options, &have_line)) return false;
  // Checked only now because the line may be an operand: "--host-dir d tcp:h:23" shows the
  // conflict after the options are done.
  if (host_dir && have_line) {
    fprintf(stderr, "%s: --host-dir is the bundled host's; it goes without a line\n", kWho);
    return false;
  }
  options->line.serve_dir = host_dir;
  // The speed waits until the line's kind is settled, so "-s 9600 -l /dev/ttyUSB0" works in either
  // order.
  if (!check_speed_line(kWho, speed, options->line.kind == LineKind::kDevice)) return false;
  options->line.speed = speed;
  return true;
}

}  // namespace

// Lower case is folded first: 'c' becomes 'C' (67), less 64 is drive 3. The tests run left to
// right and stop at the first failure, so an empty or one-letter text is not read past its end.
// The directory points into `text`, which must outlive it.
bool parse_drive_spec(const char* text, uint8_t* drive, const char** dir) {
  char letter = text[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || text[1] != '=' || text[2] == '\0') {
    fprintf(stderr, "quodle86: --drive '%s': expected a letter A to Z, '=' and a directory\n",
            text);
    return false;
  }
  *drive = static_cast<uint8_t>(letter - 64);
  *dir = text + 2;
  return true;
}

bool parse_options(int argc, char** argv, Options* options, MapDrive map) {
  // Must come before the kind is preset, which it would otherwise wipe.
  memset(options, 0, sizeof *options);
  options->line.kind = LineKind::kBundled;
  bool mapper_refused = false;
  if (read_terminal_options(argc, argv, options, map, &mapper_refused)) return true;
  if (!mapper_refused) try_help(kWho);
  return false;
}
