// Framing, checksum, padding and transmission of one outgoing packet.
#include <cstring>

#include "display/display.h"
#include "link/link.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

// Pad counts above this are treated as none, as a signed count would be.
constexpr uint8_t kMaxPadding = 128;

}  // namespace


bool spack(uint8_t type) {
  // LEN could not carry more: refuse rather than send a malformed packet.
  if (pkt_len > kMaxPacketData) return false;
  const uint16_t n = pkt_len;

  packet_buffer[0] = kSoh;
  packet_buffer[1] = static_cast<uint8_t>(n + 35);
  packet_buffer[2] = static_cast<uint8_t>(pkt_num + 32);
  packet_buffer[3] = type;

  uint8_t sum = static_cast<uint8_t>(packet_buffer[1] + packet_buffer[2] + type);
  uint8_t high = 0;
  for (uint16_t i = 0; i < n; ++i) {
    sum = static_cast<uint8_t>(sum + packet_data[i]);
    high |= packet_data[i];
  }
  const bool eight_bit = (high & 0x80) != 0;
  if (eight_bit) {
    show_nonascii_warning();
    // The parity bit takes the place of bit 7 on the line.
    if (settings.parity != kParityNone) transfer.bit7_lost = 1;
  }

  packet_data[n] = tochar(fold_check(sum));
  packet_data[n + 1] = link_params.send_eol;
  packet_data[n + 2] = 0;  // end mark, never sent

  if (settings.debug) {
    goto_debug_line();
    dos_display_string("Spack:  ");
    dos_display_string(reinterpret_cast<const char*>(packet_buffer));
  }

  // The padding and the packet go to the line in one piece, and out at once.
  uint8_t wire[kMaxPadding + kPacketBufferSize];
  uint16_t w = 0;
  const uint8_t npad = link_params.send_npad <= kMaxPadding ? link_params.send_npad : 0;
  const uint8_t pad = link_params.send_padchar;
  for (uint8_t i = 0; i < npad; ++i) wire[w++] = pad;
  // Stops at the first NUL: normally the end mark, or a NUL end-of-line.
  const size_t framed = strlen(reinterpret_cast<const char*>(packet_buffer));
  memcpy(wire + w, packet_buffer, framed);
  w = static_cast<uint16_t>(w + framed);
  // Without parity the bytes go as they are; with it each gets its bit 7.
  if (settings.parity != kParityNone) {
    for (uint16_t i = 0; i < w; ++i) wire[i] = apply_parity(wire[i]);
  }
  bios_aux_send(wire, w);
  return true;
}

void send_error_packet(const char* text) {
  uint16_t n = 0;
  while (text[n] != 0 && n < kMaxPacketData) {
    packet_data[n] = static_cast<uint8_t>(text[n]);
    ++n;
  }
  pkt_len = n;
  spack('E');
}
