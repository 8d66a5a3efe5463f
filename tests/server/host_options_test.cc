// quodle-host's command line.
#include "server/host_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The arguments stay alive as long as the options point into them.
std::vector<std::string> args_kept;

bool parse(std::vector<std::string> args, HostOptions* o) {
  args_kept = std::move(args);
  args_kept.insert(args_kept.begin(), "quodle-host");
  // The pointers are taken after the insert above, which may move the strings and would leave
  // earlier pointers hanging. They stay good until the next parse() replaces args_kept, so options
  // from an older call must not be read after it.
  std::vector<char*> argv;
  for (auto& a : args_kept) argv.push_back(a.data());
  return parse_host_options(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(HostOptions, Defaults) {
  HostOptions o;
  ASSERT_TRUE(parse({}, &o));
  EXPECT_STREQ(o.dir, ".");
  // Zero means that --timeout was not given; given as a value, 0 is refused.
  EXPECT_EQ(o.timeout, 0);
  EXPECT_EQ(o.tries, kDefaultTries);
  EXPECT_EQ(o.line.kind, HostLineKind::kStdio);
}

TEST(HostOptions, ValuesInBothForms) {
  HostOptions o;
  ASSERT_TRUE(parse({"--dir", "/srv", "--timeout=2", "--tries", "4", "--line=/dev/ttyS1"}, &o));
  EXPECT_STREQ(o.dir, "/srv");
  EXPECT_EQ(o.timeout, 2);
  EXPECT_EQ(o.tries, 4);
  EXPECT_EQ(o.line.kind, HostLineKind::kDevice);
  EXPECT_STREQ(o.line.device, "/dev/ttyS1");
}

// A bare number is a port on the loopback address. With a host in front, the part after its colon
// is the port, which may be a service name, and the brackets around an IPv6 address are taken off.
TEST(HostOptions, ListenAddresses) {
  struct Row {
    const char* arg;
    const char* host;
    const char* port;
  };
  for (const Row& r : {Row{"7000", "127.0.0.1", "7000"}, Row{"0.0.0.0:23", "0.0.0.0", "23"},
                       Row{"[::1]:0", "::1", "0"}, Row{"localhost:telnet", "localhost", "telnet"}}) {
    SCOPED_TRACE(r.arg);
    HostOptions o;
    ASSERT_TRUE(parse({"--listen", r.arg}, &o));
    EXPECT_EQ(o.line.kind, HostLineKind::kListen);
    EXPECT_STREQ(o.line.host, r.host);
    EXPECT_STREQ(o.line.port, r.port);
  }
}

// One line at most may be chosen, so --line given twice or beside --listen fails. "::1:5" is
// refused for want of brackets, and 65536 is one above the highest port.
TEST(HostOptions, BadOptionsAreRefused) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--frob"}, {"--dir"}, {"--dir="}, {"--timeout", "0"}, {"--timeout", "3601"}, {"--timeout", "1s"},
           {"--tries", "-1"}, {"--tries", "0"}, {"--line", "/dev/a", "--line", "/dev/b"},
           {"--line", "/dev/a", "--listen", "1"}, {"--listen", "::1:5"}, {"--listen", "host:"}, {"--line="},
           {"--listen", "99999"}, {"--listen", "h:65536"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    HostOptions o;
    EXPECT_FALSE(parse(args, &o));
  }
}

}  // namespace
