// quodle-host's command line.
#include "backend/quodle-host/server_options.h"
#include "support/usage_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The arguments stay alive as long as the options point into them.
std::vector<std::string> args_kept;
std::string error_text;

bool parse(std::vector<std::string> args, ServerOptions* o) {
  args_kept = std::move(args);
  args_kept.insert(args_kept.begin(), "quodle-host");
  std::vector<char*> argv;
  for (auto& a : args_kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  bool ok = parse_server_options(static_cast<int>(argv.size() - 1), argv.data(), o);
  error_text = testing::internal::GetCapturedStderr();
  return ok;
}


TEST(ServerOptions, Defaults) {
  ServerOptions o;
  ASSERT_TRUE(parse({}, &o));
  EXPECT_STREQ(o.dir, ".");
  EXPECT_EQ(o.timeout, 0);
  EXPECT_EQ(o.tries, kDefaultTries);
  EXPECT_EQ(o.line.kind, ServerLineKind::kStdio);
  EXPECT_EQ(o.line.idle, 0u);  // no idle limit unless asked for
  EXPECT_FALSE(o.quiet || o.help || o.version);
}

// --idle goes with every kind of line, given before or after it.
TEST(ServerOptions, IdleLimit) {
  const struct {
    std::vector<std::string> args;
    uint32_t idle;
  } rows[] = {
      {{"--idle", "900"}, 900},
      {{"--idle=86400", "--line", "/dev/ttyS1"}, 86400},
      {{"--listen", "7000", "--idle", "1"}, 1},
      {{"--line", "tcp:h:1", "--id=0"}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(shown_words(r.args));
    ServerOptions o;
    ASSERT_TRUE(parse(r.args, &o)) << error_text;
    EXPECT_EQ(o.line.idle, r.idle);
  }
}

TEST(ServerOptions, ValuesInLongAndShortForms) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--dir", "/srv", "--timeout=2", "--tries", "4", "--line=/dev/ttyS1", "--speed", "2400", "--quiet"},
           {"-d", "/srv", "-t2", "-n", "4", "-l", "/dev/ttyS1", "-s", "2400", "-q"},
           {"-q", "--speed=2400", "-l/dev/ttyS1", "-n4", "--ti", "2", "--dir=/srv"}}) {
    SCOPED_TRACE(shown_words(args));
    ServerOptions o;
    ASSERT_TRUE(parse(args, &o)) << error_text;
    EXPECT_STREQ(o.dir, "/srv");
    EXPECT_EQ(o.timeout, 2);
    EXPECT_EQ(o.tries, 4);
    EXPECT_EQ(o.line.kind, ServerLineKind::kDevice);
    EXPECT_STREQ(o.line.device, "/dev/ttyS1");
    EXPECT_EQ(o.line.speed, 2400u);
    EXPECT_TRUE(o.quiet);
  }
}

TEST(ServerOptions, ListenAndTcpAddresses) {
  struct Row {
    std::vector<std::string> args;
    ServerLineKind kind;
    const char* host;
    const char* port;
  };
  for (const Row& r : {Row{{"--listen", "7000"}, ServerLineKind::kListen, "127.0.0.1", "7000"},
                       Row{{"--listen", "0.0.0.0:23"}, ServerLineKind::kListen, "0.0.0.0", "23"},
                       Row{{"--listen=[::1]:0"}, ServerLineKind::kListen, "::1", "0"},
                       Row{{"--listen", "localhost:telnet"}, ServerLineKind::kListen, "localhost", "telnet"},
                       Row{{"--line", "tcp:emu.example:7001"}, ServerLineKind::kTcp, "emu.example", "7001"},
                       Row{{"-l", "tcp:[::1]:7001"}, ServerLineKind::kTcp, "::1", "7001"}}) {
    SCOPED_TRACE(shown_words(r.args));
    ServerOptions o;
    ASSERT_TRUE(parse(r.args, &o)) << error_text;
    EXPECT_EQ(o.line.kind, r.kind);
    EXPECT_STREQ(o.line.host, r.host);
    EXPECT_STREQ(o.line.port, r.port);
  }
}

// Every refusal is one message that names what was wrong, then the hint.
TEST(ServerOptions, BadOptionsAreRefused) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--li", "x"}, "'--li' is ambiguous: --line --listen"},
      {{"--quiet=1"}, "--quiet takes no value"},
      {{"--dir"}, "--dir needs a value"},
      {{"-t"}, "-t needs a value"},
      {{"--dir="}, "--dir needs a directory"},
      {{"--timeout", "0"}, "--timeout '0': expected a number from 1 to 3600"},
      {{"--timeout", "3601"}, "--timeout '3601'"},
      {{"--timeout", "1s"}, "--timeout '1s'"},
      {{"--tries", "-1"}, "--tries '-1': expected a number from 1 to 1000"},
      {{"-n", "0"}, "--tries '0'"},
      {{"--tries", "1001"}, "--tries '1001'"},
      {{"--idle"}, "--idle needs a value"},
      {{"--idle", "86401"}, "--idle '86401': expected a number from 0 to 86400"},
      {{"--idle", "99999999999999999999"}, "--idle '99999999999999999999'"},
      {{"--idle", "15m"}, "--idle '15m'"},
      {{"--line", "/dev/a", "--line", "/dev/b"}, "only one of --line and --listen"},
      {{"--line", "/dev/a", "--listen", "1"}, "only one of --line and --listen"},
      {{"--line="}, "--line '': expected a device"},
      {{"--line", "exec:sh"}, "expected a device or tcp:HOST:PORT"},  // quodle86's kinds only
      {{"--line", "none"}, "expected a device or tcp:HOST:PORT"},
      {{"--line", "tcp:host"}, "expected tcp:HOST:PORT"},
      {{"--line", "tcp:host:70000"}, "port '70000'"},
      {{"--listen", "::1:5"}, "expected [HOST:]PORT"},  // IPv6 without brackets
      {{"--listen", "host:"}, "expected [HOST:]PORT"},
      {{"--listen", "99999"}, "port '99999'"},
      {{"--listen", "h:65536"}, "port '65536'"},
      {{"--speed", "9600"}, "--speed needs a device line"},  // standard input
      {{"--line", "tcp:h:1", "--speed", "9600"}, "--speed needs a device line"},
      {{"--listen", "1", "--speed", "9600"}, "--speed needs a device line"},
      {{"--line", "/dev/a", "--speed", "0"}, "--speed '0'"},
      {{"/dev/ttyS0"}, "unexpected argument '/dev/ttyS0'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(shown_words(r.args));
    ServerOptions o;
    EXPECT_FALSE(parse(r.args, &o));
    expect_usage_error(error_text, "quodle-host", r.message);
  }
}

}  // namespace
