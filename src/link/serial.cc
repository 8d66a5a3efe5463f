// Single bytes on the serial line: parity on the way out, bit 7 handling on
// the way in, and the keyboard watch (RETURN, ^X, ^Z) while a byte is awaited.
#include "link/link.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

constexpr uint8_t kReturn = 0x0D;
constexpr uint8_t kCtrlX = 0x18;
constexpr uint8_t kCtrlZ = 0x1A;

// True when the low seven bits hold an odd number of 1 bits.
bool low_seven_odd(uint8_t b) {
  uint8_t ones = 0;
  for (uint8_t v = b & 0x7F; v; v >>= 1) ones ^= v & 1;
  return ones != 0;
}

// When the packet read in progress began (platform_clock_ms).
uint32_t read_began_ms;

}  // namespace

uint8_t port_raw_byte;

void port_read_begin() { read_began_ms = platform_clock_ms(); }

uint8_t apply_parity(uint8_t b) {
  const uint8_t low = b & 0x7F;
  switch (settings.parity) {
    case kParityEven: return low_seven_odd(b) ? (low | 0x80) : low;
    case kParityMark: return low | 0x80;
    case kParityNone: return b;
    case kParityOdd: return low_seven_odd(b) ? low : (low | 0x80);
    default: return low;  // SPACE, and any unknown code
  }
}

bool port_write_char(uint8_t b) {
  bios_aux_output(apply_parity(b));
  return true;
}

bool port_read_char(uint8_t* b) {
  if (!port_await()) return false;
  uint8_t c = bios_aux_input();
  port_raw_byte = c;
  if (settings.parity != kParityNone) c &= 0x7F;
  *b = c;
  return true;
}

bool port_await() {
  for (;;) {
    // A byte that has arrived is always taken before a waiting key.
    if (bios_aux_status()) return true;
    // A closed line never answers: the wait fails at once, without a key.
    if (bios_aux_closed()) return false;
    // quodle-host's timer ran out: the read ends as a RETURN would end it.
    if (platform_timed_out()) return false;
    // Keys from a script belong to the command lines after this one, and
    // nobody types RETURN: a packet read that has lasted the timeout this
    // side asks of the host ends as a RETURN would, however much the line
    // said meanwhile that was no packet.
    if (dos_keys_scripted()) {
      const uint32_t bound = link_params.recv_timeout * 1000u;
      const uint32_t spent = platform_clock_ms() - read_began_ms;
      if (spent >= bound || !platform_wait_line(static_cast<int>(bound - spent))) return false;
      continue;
    }
    if (!dos_input_status()) {
      platform_wait(true, true);
      continue;
    }
    const uint8_t key = dos_key_echo();
    if (key == kReturn) return false;
    if (key == kCtrlX || key == kCtrlZ) transfer.interrupt_flag = key + 0x40;
    // Any other key has been echoed and is dropped.
  }
}
