// The Z-100 console module alone: host bytes through z100_feed between
// z100_enter and z100_leave, and one read of keys through z100_map_keys.
//
// Input: the count of key bytes, an output size for a second, short mapping,
// the key bytes, then the host bytes. Each rendering fits its kZ100RenderMax
// buffer in 7-bit bytes, the cursor and its saved place stay on the 25 x 80
// screen, a reply is the cursor's own position, and the keys' mapping is no
// longer than the keys; the short one is a prefix of it.
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/quodle86/z100.h"
#include "fuzz_support.h"

namespace {

void check_render(const char* out, size_t n, const char* what) {
  FUZZ_CHECK(n <= kZ100RenderMax, std::string(what) + " rendered " + std::to_string(n) + " bytes");
  for (size_t i = 0; i < n; i++)
    FUZZ_CHECK((static_cast<uint8_t>(out[i]) & 0x80) == 0, std::string(what) + " rendered " + printable(std::string(out, n)));
}

void check_cursor(const Z100Console& z) {
  std::string at = std::to_string(z.row) + "," + std::to_string(z.column) + " saved " +
                   std::to_string(z.saved_row) + "," + std::to_string(z.saved_column);
  FUZZ_CHECK(z.row <= kZ100StatusRow && z.column < kZ100Columns, at);
  FUZZ_CHECK(z.saved_row <= kZ100StatusRow && z.saved_column < kZ100Columns, at);
}

void check_keys(const uint8_t* keys, size_t n, size_t short_size) {
  uint8_t whole[256];
  uint8_t part[256];
  size_t m = z100_map_keys(keys, n, whole, n);
  FUZZ_CHECK(m <= n, std::to_string(n) + " key bytes mapped to " + std::to_string(m));
  if (!memchr(keys, 0x1B, n))
    FUZZ_CHECK(m == n && memcmp(whole, keys, n) == 0, "keys without ESC changed");
  if (short_size > n) short_size = n;
  size_t p = z100_map_keys(keys, n, part, short_size);
  FUZZ_CHECK(p <= short_size && p <= m && memcmp(part, whole, p) == 0,
             std::to_string(p) + " bytes into " + std::to_string(short_size) + " are no prefix of the whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  size_t key_count = in.byte();
  size_t short_size = in.byte();
  std::string keys = in.take(key_count);
  check_keys(reinterpret_cast<const uint8_t*>(keys.data()), keys.size(), short_size);

  Z100Console z;
  char out[kZ100RenderMax];
  check_render(out, z100_enter(&z, out), "z100_enter");
  check_cursor(z);
  while (!in.empty()) {
    uint8_t c = in.byte();
    check_render(out, z100_feed(&z, c, out), "a host byte");
    check_cursor(z);
    uint8_t reply[kZ100ReplyMax];
    size_t r = z100_take_reply(&z, reply, sizeof reply);
    if (r) {
      FUZZ_CHECK(r == 4 && reply[0] == 0x1B && reply[1] == 'Y' && reply[2] == z.row + 32 && reply[3] == z.column + 32,
                 printable(std::string(reinterpret_cast<char*>(reply), r)));
    }
  }
  check_render(out, z100_leave(&z, out), "z100_leave");
  return 0;
}
