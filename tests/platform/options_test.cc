#include "platform/options.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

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

// Parses argv given as words after the program name.
bool parse(std::vector<std::string> after_name, Options* options, MapDrive map = record_drive) {
  words = after_name;
  words.insert(words.begin(), "quodle86");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  mapped.clear();
  testing::internal::CaptureStderr();
  bool ok = parse_options(static_cast<int>(words.size()), argv.data(), options, map);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, err.empty()) << "a refusal prints one message, success none: " << err;
  return ok;
}

TEST(Options, LineSpecsOfEveryKind) {
  Options o;
  ASSERT_TRUE(parse({}, &o));
  EXPECT_EQ(o.line.kind, LineKind::kBundled);
  EXPECT_EQ(o.line.serve_dir, nullptr);

  ASSERT_TRUE(parse({"--host-dir", "/srv/q"}, &o));
  EXPECT_EQ(o.line.kind, LineKind::kBundled);
  EXPECT_STREQ(o.line.serve_dir, "/srv/q");
  ASSERT_TRUE(parse({"--host-dir=rel dir"}, &o));
  EXPECT_STREQ(o.line.serve_dir, "rel dir");

  ASSERT_TRUE(parse({"--line", "none"}, &o));
  EXPECT_EQ(o.line.kind, LineKind::kNone);

  ASSERT_TRUE(parse({"--line", "./none"}, &o));  // a device of that name
  EXPECT_EQ(o.line.kind, LineKind::kDevice);

  ASSERT_TRUE(parse({"--line", "/dev/ttyUSB0"}, &o));
  EXPECT_EQ(o.line.kind, LineKind::kDevice);
  EXPECT_STREQ(o.line.device, "/dev/ttyUSB0");

  ASSERT_TRUE(parse({"--line=tcp:host.example:2323"}, &o));
  EXPECT_EQ(o.line.kind, LineKind::kTcp);
  EXPECT_STREQ(o.line.host, "host.example");
  EXPECT_STREQ(o.line.port, "2323");

  ASSERT_TRUE(parse({"--line", "tcp:[::1]:23"}, &o));
  EXPECT_STREQ(o.line.host, "::1");
  EXPECT_STREQ(o.line.port, "23");

  ASSERT_TRUE(parse({"--line", "exec:socat - tcp:x:1"}, &o));
  EXPECT_EQ(o.line.kind, LineKind::kExec);
  EXPECT_STREQ(o.line.command, "socat - tcp:x:1");
}

TEST(Options, HelpVersionAndDrives) {
  Options o;
  ASSERT_TRUE(parse({"--help"}, &o));
  EXPECT_TRUE(o.help);
  ASSERT_TRUE(parse({"--version"}, &o));
  EXPECT_TRUE(o.version);
  EXPECT_FALSE(o.eight_bit);
  ASSERT_TRUE(parse({"--line", "none", "--8bit"}, &o));
  EXPECT_TRUE(o.eight_bit);
  ASSERT_TRUE(parse({"--drive", "a=/tmp/a", "--drive=Z=/z dir"}, &o));
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0], (std::pair<int, std::string>{1, "/tmp/a"}));
  EXPECT_EQ(mapped[1], (std::pair<int, std::string>{26, "/z dir"}));
}

TEST(Options, BadOptionsAreRefusedWithAMessage) {
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},                     // unknown option
      {"-l"},                          // no short options
      {"COM1"},                        // no arguments
      {"--line"},                      // value missing
      {"--line", ""},                  // empty device
      {"--line", "tcp:host"},          // no port
      {"--line", "tcp::23"},           // no host
      {"--line", "tcp:host:"},         // empty port
      {"--line", "tcp:host:65536"},    // past the last port (the resolver wraps it)
      {"--line", "tcp:host:23x"},      // a number with a tail
      {"--line", "tcp:::1:23"},        // IPv6 without brackets
      {"--line", "exec:"},             // no command
      {"--line", "/dev/a", "--line", "/dev/b"},  // two lines
      {"--drive"},                     // value missing
      {"--drive", "C"},                // no directory
      {"--drive", "C="},               // empty directory
      {"--drive", "1=/tmp"},           // not a letter
      {"--drive", "CD=/tmp"},          // one letter only
      {"--linex", "/dev/a"},           // a longer name is not --line
      {"--8bit=yes"},                  // a switch takes no value
      {"--host-dir"},                  // value missing
      {"--host-dir", ""},              // empty directory
      {"--host-dir", "/d", "--line", "none"},      // only for the bundled host
      {"--line", "exec:sh", "--host-dir", "/d"},
      {"--line", "/dev/a", "--speed"},           // value missing
      {"--line", "/dev/a", "--speed", ""},       // empty speed
      {"--line", "/dev/a", "--speed", "0"},      // 0 would hang the line up
      {"--line", "/dev/a", "--speed", "96x"},    // not a number
      {"--line", "/dev/a", "--speed", "-9600"},
      {"--line", "/dev/a", "--speed", "45.5"},   // whole numbers only
      {"--line", "/dev/a", "--speed", "4294967296"},  // beyond 32 bits
      {"--speed", "115200"},                     // no line
      {"--line", "tcp:h:23", "--speed", "9600"}, // not a device
      {"--line", "exec:true", "--speed", "9600"},
      {"--line", "none", "--speed", "9600"},
      {"--host-dir", "/d", "--speed", "9600"},   // the bundled host is no device
  };
  for (const auto& args : bad) {
    Options o;
    std::string shown;
    for (const auto& w : args) shown += w + " ";
    EXPECT_FALSE(parse(args, &o)) << shown;
  }
}

TEST(Options, SpeedForADeviceLineInAnyOrder) {
  Options o;
  ASSERT_TRUE(parse({"--line", "/dev/ttyUSB0"}, &o));
  EXPECT_EQ(o.line.speed, 0u);  // the device keeps its speed
  ASSERT_TRUE(parse({"--speed", "115200", "--line", "/dev/ttyUSB0"}, &o));
  EXPECT_EQ(o.line.speed, 115200u);
  ASSERT_TRUE(parse({"--line=/dev/ttyUSB0", "--speed=4294967295"}, &o));
  EXPECT_EQ(o.line.speed, 4294967295u);
}

TEST(Options, RefusedDriveMappingFailsTheStart) {
  // The mapper prints its own message; parsing stops at its refusal.
  std::string args[] = {"quodle86", "--drive", "C=/none", "--bogus"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  Options o;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parse_options(4, argv, &o, refuse_drive));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(BaudCodes, EveryCodeRoundTripsAndOthersAre9600) {
  for (uint8_t code = 0; code < kBaudCodeCount; ++code)
    EXPECT_EQ(baud_speed_code(baud_code_speed(code)), code);
  EXPECT_EQ(baud_code_speed(0), 45u);
  EXPECT_EQ(baud_code_speed(10), 2000u);
  EXPECT_EQ(baud_code_speed(15), 38400u);
  EXPECT_EQ(baud_code_speed(16), 9600u);
  EXPECT_EQ(baud_speed_code(46), 0);
  EXPECT_EQ(baud_speed_code(135), 4);
  EXPECT_EQ(baud_speed_code(57600), 13);
  EXPECT_EQ(baud_speed_code(0), 13);
}

// Speeds the table names keep their code; any other travels as itself.
TEST(BaudCodes, ConfigBlockCarriesSpeedsOutsideTheTable) {
  const struct {
    uint32_t bps;
    uint8_t code;
  } cases[] = {{9600, 13}, {38400, 15}, {46, 0}, {57600, kAuxBaudOther}, {115200, kAuxBaudOther},
               {12345, kAuxBaudOther}, {0, kAuxBaudOther}};
  for (const auto& c : cases) {
    uint8_t block[kAuxConfigSize] = {};
    aux_config_set_speed(block, c.bps);
    EXPECT_EQ(block[kAuxBaudByte], c.code) << c.bps;
    if (c.code == kAuxBaudOther) {
      EXPECT_EQ(aux_config_speed(block), c.bps);
    }
    block[kAuxBaudByte] = 8;  // SET BAUD 1200 over it
    EXPECT_EQ(aux_config_speed(block), 1200u);
  }
}

}  // namespace
