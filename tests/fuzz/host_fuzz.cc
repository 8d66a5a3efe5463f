// quodle-host's packet handling: the whole host (prompt, server loop,
// transfers both ways, generic commands, names) with the input as what
// arrives on its line, one piece per wait: a packet framed right with any
// type, number and data, raw bytes, or a line typed at the prompt. When the
// input is used up the line closes. The served directory sits beside
// "outside/" and holds links to it, to a file in it and to a name not yet
// there, and a subdirectory.
//
// Checked: no crash and no spin; nothing
// outside the directory changes, no link is followed or retargeted, and the
// directory gains nothing but ordinary files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/fake.h"
#include "platform/platform.h"
#include "server/server.h"
#include "state/state.h"
#include "support/packets.h"

namespace {

const char kOutsideText[] = "outside, never to be touched";

FuzzInput* in;
std::string root, dir, outside;

std::string link_target(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

void prepare() {
  if (root.empty()) {
    root = fuzz_root() + "/host";
    dir = root + "/served";
    outside = root + "/outside";
    fresh_dir(root);
  }
  fresh_dir(dir);
  fresh_dir(outside);
  write_file(outside + "/target.txt", kOutsideText);
  fresh_dir(dir + "/SUB");
  write_file(dir + "/HELLO.TXT", "hello\r\n");
  write_file(dir + "/BIN.DAT", std::string("\x00\x1a\xff#", 4));
  FUZZ_CHECK(symlink("../outside", (dir + "/DIR.LNK").c_str()) == 0, "");
  FUZZ_CHECK(symlink("../outside/target.txt", (dir + "/FILE.LNK").c_str()) == 0, "");
  FUZZ_CHECK(symlink("../outside/new.txt", (dir + "/NEW.TXT").c_str()) == 0, "");
}

void check_fixture() {
  FUZZ_CHECK(join(list_dir(root)) == "outside served", join(list_dir(root)));
  FUZZ_CHECK(join(list_dir(outside)) == "target.txt", join(list_dir(outside)));
  FUZZ_CHECK(read_file(outside + "/target.txt") == kOutsideText, "");
  struct stat st;
  FUZZ_CHECK(lstat((dir + "/SUB").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && list_dir(dir + "/SUB").empty(),
             join(list_dir(dir + "/SUB")));
  const struct {
    const char* name;
    const char* target;
  } links[] = {{"DIR.LNK", "../outside"}, {"FILE.LNK", "../outside/target.txt"}, {"NEW.TXT", "../outside/new.txt"}};
  for (const auto& l : links) {
    const std::string path = dir + "/" + l.name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    FUZZ_CHECK(link_target(path) == l.target, path);
  }
  for (const std::string& name : list_dir(dir)) {
    FUZZ_CHECK(lstat((dir + "/" + name).c_str(), &st) == 0, name);
    if (name == "SUB" || name == "DIR.LNK" || name == "FILE.LNK" || name == "NEW.TXT") continue;
    FUZZ_CHECK(S_ISREG(st.st_mode), printable(name));
  }
}

// One piece of the line per wait; the line closes after the last.
void peer() {
  fake_line_take();
  while (!in->empty()) {
    const uint8_t kind = in->byte();
    std::string out;
    switch (kind & 3) {
      case 0: {
        const char type = static_cast<char>(in->byte());
        const int seq = in->byte() & 63;
        out = make_packet(type, seq, in->take(in->byte() % 92));
        break;
      }
      case 1: out = in->take(in->byte()); break;
      case 2: out = in->take(in->byte() % 64) + "\r"; break;
      default: out = ""; break;  // nothing this time: the timer runs out
    }
    if (out.empty() && (kind & 3) == 3) return;
    if (!out.empty()) {
      fake_line_feed(out);
      return;
    }
  }
  fake_host_line_gone = true;
}

void serve() { run_host(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  in = &input;
  start_program();
  fake_host_line_gone = false;
  prepare();
  FUZZ_CHECK(files_map_drive(0, dir.c_str()), dir);
  files_set_server_mode(true);
  server_config = {"DIR", 0, 3};
  fake_set_peer(peer);
  // The run ends when the host returns or waits, timer unarmed, with
  // nothing to read; a host that spins instead is a timeout to the fuzzer.
  fake_run(serve);
  check_fixture();
  files_set_server_mode(false);
  files_reset();
  return 0;
}
