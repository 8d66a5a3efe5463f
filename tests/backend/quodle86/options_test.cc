#include "backend/quodle86/options.h"

#include "platform/platform.h"
#include "support/usage_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> mapped;

bool record_drive(uint8_t drive, const char* dir) {
  mapped.push_back({drive, dir});
  return true;
}

bool refuse_drive(uint8_t, const char*) { return false; }

// The words of the last parse: the options point into them.
std::vector<std::string> words;
std::string error_text;

// Parses argv given as words after the program name; its stderr goes to
// error_text.
bool parse(std::vector<std::string> after_name, Options* options, MapDrive map = record_drive) {
  words = after_name;
  words.insert(words.begin(), "quodle86");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  mapped.clear();
  testing::internal::CaptureStderr();
  bool ok = parse_options(static_cast<int>(words.size()), argv.data(), options, map);
  error_text = testing::internal::GetCapturedStderr();
  return ok;
}


// What a line option leads to: the kind, its text (device, command, or
// host of a tcp: line), the port, the directory and the speed.
struct Good {
  std::vector<std::string> args;
  LineKind kind;
  const char* text;
  const char* port;
  const char* serve_dir;
  uint32_t speed;
};

TEST(Options, LinesInEveryForm) {
  const Good rows[] = {
      {{}, LineKind::kBundled, nullptr, "", nullptr, 0},
      {{"--host-dir", "/srv/q"}, LineKind::kBundled, nullptr, "", "/srv/q", 0},
      {{"--host-dir=rel dir"}, LineKind::kBundled, nullptr, "", "rel dir", 0},
      {{"--line", "none"}, LineKind::kNone, nullptr, "", nullptr, 0},
      {{"--line", "./none"}, LineKind::kDevice, "./none", "", nullptr, 0},
      {{"--line", "/dev/ttyUSB0"}, LineKind::kDevice, "/dev/ttyUSB0", "", nullptr, 0},
      {{"-l", "/dev/ttyUSB0"}, LineKind::kDevice, "/dev/ttyUSB0", "", nullptr, 0},
      {{"-l/dev/ttyS1"}, LineKind::kDevice, "/dev/ttyS1", "", nullptr, 0},
      {{"--li=/dev/ttyS1"}, LineKind::kDevice, "/dev/ttyS1", "", nullptr, 0},  // a unique prefix
      {{"/dev/ttyUSB0"}, LineKind::kDevice, "/dev/ttyUSB0", "", nullptr, 0},   // the operand
      {{"tcp:host:7001"}, LineKind::kTcp, "host", "7001", nullptr, 0},
      {{"--", "-odd-name"}, LineKind::kDevice, "-odd-name", "", nullptr, 0},  // -- ends the options
      {{"--line=tcp:host.example:2323"}, LineKind::kTcp, "host.example", "2323", nullptr, 0},
      {{"--line", "tcp:[::1]:23"}, LineKind::kTcp, "::1", "23", nullptr, 0},
      {{"--line", "tcp:h:telnet"}, LineKind::kTcp, "h", "telnet", nullptr, 0},
      {{"--line", "tcp:h:65535"}, LineKind::kTcp, "h", "65535", nullptr, 0},
      {{"--line", "exec:socat - tcp:x:1"}, LineKind::kExec, "socat - tcp:x:1", "", nullptr, 0},
      {{"--speed", "115200", "--line", "/dev/ttyUSB0"}, LineKind::kDevice, "/dev/ttyUSB0", "", nullptr, 115200},
      {{"--line=/dev/ttyUSB0", "--speed=4294967295"}, LineKind::kDevice, "/dev/ttyUSB0", "", nullptr, 4294967295u},
      {{"-s", "45", "/dev/ttyS0"}, LineKind::kDevice, "/dev/ttyS0", "", nullptr, 45},
      {{"/dev/ttyS0", "-s9600"}, LineKind::kDevice, "/dev/ttyS0", "", nullptr, 9600},
  };
  for (const Good& r : rows) {
    SCOPED_TRACE(shown_words(r.args));
    Options o;
    ASSERT_TRUE(parse(r.args, &o)) << error_text;
    EXPECT_EQ(error_text, "");
    EXPECT_EQ(o.line.kind, r.kind);
    const char* text = r.kind == LineKind::kDevice ? o.line.device
                       : r.kind == LineKind::kExec ? o.line.command
                       : r.kind == LineKind::kTcp  ? o.line.host
                                                   : nullptr;
    if (r.text) {
      EXPECT_STREQ(text, r.text);
    }
    EXPECT_STREQ(o.line.port, r.port);
    EXPECT_STREQ(o.line.serve_dir, r.serve_dir);
    EXPECT_EQ(o.line.speed, r.speed);
  }
}

TEST(Options, FlagsAndDrivesInLongAndShortForms) {
  Options o;
  ASSERT_TRUE(parse({"--help"}, &o));
  EXPECT_TRUE(o.help);
  EXPECT_FALSE(o.version || o.eight_bit || o.z100);
  ASSERT_TRUE(parse({"--z100", "--line", "none"}, &o));
  EXPECT_TRUE(o.z100 && !o.eight_bit);
  ASSERT_TRUE(parse({"-z8"}, &o));
  EXPECT_TRUE(o.z100 && o.eight_bit);
  ASSERT_TRUE(parse({"--z1"}, &o));  // a prefix of the long option
  EXPECT_TRUE(o.z100);
  ASSERT_TRUE(parse({"-V"}, &o));
  EXPECT_TRUE(o.version);
  ASSERT_TRUE(parse({"--8bit", "--line", "none"}, &o));
  EXPECT_TRUE(o.eight_bit);
  ASSERT_TRUE(parse({"-8h"}, &o));  // a cluster of short flags
  EXPECT_TRUE(o.eight_bit && o.help);
  ASSERT_TRUE(parse({"--drive", "a=/tmp/a", "-d", "b=/b", "--drive=Z=/z dir", "-dc=/c"}, &o));
  const std::vector<std::pair<int, std::string>> want = {{1, "/tmp/a"}, {2, "/b"}, {26, "/z dir"}, {3, "/c"}};
  EXPECT_EQ(mapped, want);
}

// Every refusal is one message that names what was wrong, then the hint.
TEST(Options, BadOptionsAreRefusedWithAMessage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},        // the value left out of the name
      {{"-x"}, "unknown option '-x'"},
      {{"-8x"}, "unknown option '-x'"},                   // inside a cluster
      {{"--linex", "/dev/a"}, "unknown option '--linex'"},  // a longer name is not --line
      {{"--line"}, "--line needs a value"},
      {{"-l"}, "-l needs a value"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--line", ""}, "--line '': expected a device"},   // empty device
      {{""}, "--line '': expected a device"},             // an empty operand as well
      {{"--line", "tcp:host"}, "expected tcp:HOST:PORT"},  // no port
      {{"--line", "tcp::23"}, "expected tcp:HOST:PORT"},   // no host
      {{"--line", "tcp:host:"}, "expected tcp:HOST:PORT"},  // empty port
      {{"--line", "tcp:::1:23"}, "expected tcp:HOST:PORT"},  // IPv6 without brackets
      {{"--line", "tcp:host:65536"}, "port '65536'"},      // past the last port (the resolver wraps it)
      {{"tcp:host:70000"}, "port '70000'"},
      {{"--line", "tcp:host:23x"}, "port '23x'"},          // a number with a tail
      {{"--line", "exec:"}, "--line 'exec:'"},             // no command
      {{"--line", "/dev/a", "--line", "/dev/b"}, "more than one line: '/dev/b'"},
      {{"--line", "/dev/a", "/dev/b"}, "more than one line: '/dev/b'"},  // option and operand
      {{"/dev/a", "/dev/b"}, "more than one line: '/dev/b'"},            // two operands
      {{"--drive"}, "--drive needs a value"},
      {{"--drive", "C"}, "--drive 'C'"},                   // no directory
      {{"--drive", "C="}, "--drive 'C='"},                 // empty directory
      {{"--drive", "1=/tmp"}, "--drive '1=/tmp'"},         // not a letter
      {{"-d", "CD=/tmp"}, "--drive 'CD=/tmp'"},            // one letter only
      {{"--host-dir"}, "--host-dir needs a value"},
      {{"--host-dir", ""}, "--host-dir needs a directory"},
      {{"--host-dir", "/d", "--line", "none"}, "--host-dir is the bundled host's"},
      {{"--line", "exec:sh", "--host-dir", "/d"}, "--host-dir is the bundled host's"},
      {{"--host-dir", "/d", "/dev/ttyS0"}, "--host-dir is the bundled host's"},  // a line as an operand
      {{"--line", "/dev/a", "--speed"}, "--speed needs a value"},
      {{"--line", "/dev/a", "--speed", ""}, "--speed ''"},
      {{"--line", "/dev/a", "--speed", "0"}, "--speed '0'"},   // 0 would hang the line up
      {{"--line", "/dev/a", "--speed", "96x"}, "--speed '96x'"},
      {{"--line", "/dev/a", "--speed", "-9600"}, "--speed '-9600'"},
      {{"--line", "/dev/a", "--speed", "45.5"}, "--speed '45.5'"},  // whole numbers only
      {{"--line", "/dev/a", "--speed", "4294967296"}, "--speed '4294967296'"},  // beyond 32 bits
      {{"--speed", "115200"}, "--speed needs a device line"},   // the bundled host is no device
      {{"--line", "tcp:h:23", "--speed", "9600"}, "--speed needs a device line"},
      {{"--line", "exec:true", "--speed", "9600"}, "--speed needs a device line"},
      {{"-s", "9600", "none"}, "--speed needs a device line"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(shown_words(r.args));
    Options o;
    EXPECT_FALSE(parse(r.args, &o));
    expect_usage_error(error_text, "quodle86", r.message);
  }
}

TEST(Options, RefusedDriveMappingFailsTheStart) {
  // The mapper prints its own message; parsing stops at its refusal.
  Options o;
  EXPECT_FALSE(parse({"--drive", "C=/none", "--bogus"}, &o, refuse_drive));
  EXPECT_EQ(error_text, "");
}

}  // namespace
