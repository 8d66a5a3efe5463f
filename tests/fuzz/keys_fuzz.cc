// Keyboard sessions: the whole program from start-up with the input as the
// keys typed, through the command parser (help with '?', completion with
// ESC, the editing keys) and every command. The line stays silent, so the
// commands that need one wait on the keyboard, and the drive is a
// temporary directory holding two files.
//
// The program may only stop for input once every key has been read: a wait
// with keys pending would hang the real program.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "state/state.h"

namespace {

void run_program() { quodle_main(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_program();
  const std::string disk = fuzz_root() + "/keys";
  static bool made = false;
  if (!made) {
    fresh_dir(disk);
    write_file(disk + "/HELLO.TXT", "hello\r\n");
    write_file(disk + "/DATA.BIN", std::string("\x00\x01\x1a\xff", 4));
    made = true;
  }
  FUZZ_CHECK(files_map_drive(0, disk.c_str()), disk);
  fake_type(std::string(reinterpret_cast<const char*>(data), size));
  const bool ended = fake_run(run_program);
  if (!ended) FUZZ_CHECK(fake_keys_left() == 0, std::to_string(fake_keys_left()) + " keys left unread");
  // Nothing here can write to the drive: no packet ever arrives.
  FUZZ_CHECK(join(list_dir(disk)) == "DATA.BIN HELLO.TXT", join(list_dir(disk)));
  files_reset();
  return 0;
}
