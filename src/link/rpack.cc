// Reception of one packet: a line from the serial line, then the packet
// hunted for in it and checked.
#include <cstring>

#include "display/display.h"
#include "link/link.h"
#include "platform/platform.h"
#include "state/state.h"

uint8_t line_pos;
bool line_lost_bit7;

namespace {

// LEN of a packet with no data and with the most data this side accepts.
constexpr uint8_t kMinLen = 35;
constexpr uint8_t kMaxLen = kMinLen + kMaxPacketData;

// Past LEN, without parity, the bytes are kept as they came: copies `in`
// into line_buffer from *n, up to and with the end-of-line, as room allows
// (*kept_fit false for what did not fit). The count taken from `in`;
// *found when the end-of-line was among them.
uint16_t copy_to_eol(const uint8_t* in, uint16_t avail, uint8_t eol_char, uint8_t* n, bool* kept_fit, bool* found) {
  const void* at_eol = memchr(in, eol_char, avail);
  *found = at_eol != nullptr;
  const uint16_t count = at_eol ? static_cast<uint16_t>(static_cast<const uint8_t*>(at_eol) - in + 1) : avail;
  const uint16_t room = static_cast<uint16_t>(kLineBufferSize - *n);
  const uint16_t kept = count < room ? count : room;
  memcpy(line_buffer + *n, in, kept);
  if (kept < count) *kept_fit = false;
  *n = static_cast<uint8_t>(*n + kept);
  return count;
}

// Reads bytes until recv_eol, storing them from the line's first SOH on while
// they fit: bytes before it are never looked at, so noise there costs nothing.
// A line with no SOH is stored as its end-of-line alone. False on RETURN;
// *bare tells a line that is only an end-of-line, *fits whether the stored
// part, end-of-line included, fitted.
// What one read of the line brought is scanned in one pass, and taken as
// far as the end-of-line.
bool collect_line(bool* bare, bool* fits) {
  // Locals, never stored through: the stores into line_buffer (bytes, which
  // may alias anything) then do not make every step reload them.
  uint8_t n = 0;
  bool first = true;
  bool kept_fit = true;
  bool with_parity = true;  // every byte kept so far carried the setting's parity
  bool high = false;        // and some came with bit 7 set
  line_lost_bit7 = false;
  platform_expect_line_bytes(0);
  const bool parity = settings.parity != kParityNone;
  const uint8_t mask = parity ? 0x7F : 0xFF;
  const uint8_t eol_char = link_params.recv_eol;
  for (;;) {
    if (!port_await()) return false;
    const uint8_t* peeked;
    const uint16_t avail = bios_aux_peek(&peeked);
    const uint8_t* const in = peeked;  // `peeked` has its address taken: a byte store may reach it
    uint16_t used = 0, taken = 0;
    if (n == 0) {
      // Before the SOH a byte is only looked at for SOH and the end-of-line.
      while (used < avail && (in[used] & mask) != kSoh && (in[used] & mask) != eol_char) ++used;
      if (used > 0) first = false;
    }
    while (used < avail) {
      if (!parity && n >= 2) {
        bool found;
        used = static_cast<uint16_t>(used + copy_to_eol(in + used, static_cast<uint16_t>(avail - used), eol_char, &n,
                                                        &kept_fit, &found));
        if (found) {
          bios_aux_consume(static_cast<uint16_t>(used - taken));
          *bare = false;
          *fits = kept_fit;
          return true;
        }
        break;
      }
      const uint8_t raw = in[used++];
      const uint8_t c = raw & mask;
      // Without parity every byte is kept as it came: nothing to note.
      if (parity) {
        if (raw != apply_parity(raw)) with_parity = false;
        if (raw & 0x80) high = true;
      }
      if (n < kLineBufferSize) {
        line_buffer[n++] = c;
        // A packet's LEN tells how many bytes follow it, end-of-line included.
        if (n == 2 && c >= kMinLen && c <= kMaxLen) {
          bios_aux_consume(static_cast<uint16_t>(used - taken));
          taken = used;
          platform_expect_line_bytes(static_cast<uint16_t>(unchar(c) + 1));
        }
      } else {
        kept_fit = false;
      }
      if (c == eol_char) {
        bios_aux_consume(static_cast<uint16_t>(used - taken));
        line_lost_bit7 = parity && high && !with_parity;
        *bare = first;
        *fits = kept_fit;
        return true;
      }
      first = false;
    }
    bios_aux_consume(static_cast<uint16_t>(used - taken));
  }
}

bool wait_for_xon() {
  for (;;) {
    uint8_t c;
    if (!port_read_char(&c)) return false;
    if (c == kXon) return true;
  }
}

bool read_line_body() {
  bool bare, fits;
  do {
    if (!collect_line(&bare, &fits)) return false;
  } while (bare);  // a bare end-of-line is not a line
  if (settings.ibm_mode && transfer.state != 'S' && !wait_for_xon()) return false;
  line_pos = 0;
  return fits;
}

// The line being parsed: where its next character is, and its end-of-line.
// Kept in locals while a packet is parsed, so that the stores into
// packet_data do not make every step reload them.
struct Cursor {
  const uint8_t* line;
  uint8_t pos;
  uint8_t eol;
};

// The next character of the line; false when it is the end-of-line.
bool take(Cursor& at, uint8_t* c) {
  *c = at.line[at.pos++];
  return *c != at.eol;
}

// Takes characters for the packet proper: an SOH anywhere restarts it.
enum class Take { kChar, kSoh, kEnd };
Take take_field(Cursor& at, uint8_t* c) {
  if (!take(at, c)) return Take::kEnd;
  return *c == kSoh ? Take::kSoh : Take::kChar;
}

// Parses the packet that follows an SOH. Returns kSoh when another SOH
// restarts it, kEnd on failure, kChar with the type on success.
Take parse_after_soh(Cursor& at, uint8_t* type) {
  uint8_t len, seq, c;
  Take t = take_field(at, &len);
  if (t != Take::kChar) return t;
  // A LEN outside the range would announce data beyond packet_data; such a
  // line cannot fit line_buffer, but the data length must not depend on it.
  if (len < kMinLen || len > kMaxLen) return Take::kEnd;
  uint8_t sum = len;
  const uint8_t n = static_cast<uint8_t>(len - kMinLen);
  pkt_len = n;
  if ((t = take_field(at, &seq)) != Take::kChar) return t;
  sum = static_cast<uint8_t>(sum + seq);
  pkt_num = static_cast<uint8_t>(seq - 32);
  if ((t = take_field(at, type)) != Take::kChar) return t;
  sum = static_cast<uint8_t>(sum + *type);
  for (uint8_t i = 0; i < n; ++i) {
    if ((t = take_field(at, &c)) != Take::kChar) return t;
    packet_data[i] = c;
    sum = static_cast<uint8_t>(sum + c);
  }
  if ((t = take_field(at, &c)) != Take::kChar) return t;
  if (unchar(c) != fold_check(sum)) return Take::kEnd;
  packet_data[n] = 0;
  return Take::kChar;
}

// parse_packet_line's hunt, from `at`.
bool parse_from(Cursor& at, uint8_t* type) {
  uint8_t c;
  do {
    if (!take(at, &c)) return false;
  } while (c != kSoh);
  for (;;) {
    switch (parse_after_soh(at, type)) {
      case Take::kChar: return true;
      case Take::kEnd: return false;
      case Take::kSoh: break;
    }
  }
}

}  // namespace

bool read_packet_line() {
  const uint8_t before = transfer.interrupt_flag;
  port_read_begin();
  const bool ok = read_line_body();
  if (transfer.interrupt_flag != before) show_interrupt_ack();
  return ok;
}

bool rpack_quiet(uint8_t* type) { return read_packet_line() && parse_packet_line(type); }

bool parse_packet_line(uint8_t* type) {
  Cursor at = {line_buffer, line_pos, link_params.recv_eol};
  const bool ok = parse_from(at, type);
  line_pos = at.pos;
  return ok;
}

bool rpack(uint8_t* type) {
  show_status(kWaiting);
  if (!rpack_quiet(type)) return false;
  if (line_lost_bit7) {
    transfer.bit7_lost = 1;
    show_nonascii_warning();
  }
  return true;
}
