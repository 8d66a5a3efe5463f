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
#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "server/server.h"
#include "state/state.h"
#include "support/packets.h"

namespace {

FuzzInput* in;
std::string root, dir, outside;

void prepare() {
  if (root.empty()) {
    root = fuzz_root() + "/host";
    dir = root + "/served";
    outside = root + "/outside";
    fresh_dir(root);
  }
  make_link_traps(dir, outside);
  write_file(dir + "/HELLO.TXT", "hello\r\n");
  write_file(dir + "/BIN.DAT", std::string("\x00\x1a\xff#", 4));
}

void check_fixture() {
  FUZZ_CHECK(join(list_dir(root)) == "outside served", join(list_dir(root)));
  check_link_traps(dir, outside);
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
  fake_server_line_gone = true;
}

void serve() { run_server(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input{data, size};
  in = &input;
  start_program();
  fake_server_line_gone = false;
  prepare();
  FUZZ_CHECK(files_map_drive(0, dir.c_str()), dir);
  files_set_policy(kServerFiles);
  server_config = {"DIR", 0, 3};
  fake_set_peer(peer);
  // The run ends when the host returns or waits, timer unarmed, with
  // nothing to read; a host that spins instead is a timeout to the fuzzer.
  fake_run(serve);
  check_fixture();
  files_set_policy(kProgramFiles);
  files_reset();
  return 0;
}
