// The packet link: bytes on the serial line with parity, packet framing and
// checksum, packet reception, and the Send-Init parameter exchange.
#pragma once

#include <cstdint>

#include "platform/ascii.h"

inline uint8_t tochar(uint8_t x) { return static_cast<uint8_t>(x + 32); }
inline uint8_t unchar(uint8_t c) { return static_cast<uint8_t>(c - 32); }
inline uint8_t ctl(uint8_t c) { return static_cast<uint8_t>(c ^ 64); }
// The packet checksum: the 8-bit sum with its top two bits folded in, 0 to 63.
inline uint8_t fold_check(uint8_t sum) { return static_cast<uint8_t>((sum + (sum >> 6)) & 63); }
// Packet numbers run from 0 to 63 and wrap.
inline uint16_t next_seq(uint16_t n) { return static_cast<uint16_t>((n + 1) % 64); }
inline uint16_t prev_seq(uint16_t n) { return static_cast<uint16_t>((n + 63) % 64); }

// ---- Serial line access ----
uint8_t apply_parity(uint8_t b);
bool port_write_char(uint8_t b);
// Waits for one byte from the line while watching the keyboard: false when
// the user pressed RETURN; ^X and ^Z set interrupt_flag and the wait goes on.
// In batch use no key is read, and the read ends as a RETURN would once it
// has lasted the receive timeout since port_read_begin.
bool port_read_char(uint8_t* b);
// A packet read begins: in batch use (keys from a script) port_read_char
// gives false once it has lasted the receive timeout.
void port_read_begin();
// The byte port_read_char returned last, all 8 bits as it came.
extern uint8_t port_raw_byte;
// port_read_char's wait without the take: true once a byte is waiting.
bool port_await();

// ---- Packets ----
// Sends the packet `type` with pkt_num, pkt_len and pkt_len bytes of
// packet_data. Always true; a pkt_len above 91 is never sent (false).
bool spack(uint8_t type);
// Collects one line into line_buffer up to recv_eol, from its first SOH on;
// false on RETURN, and false for a line whose part from that SOH is too long
// for line_buffer, which is read to its end and dropped.
bool read_packet_line();
// Waits for and checks one packet. The form with the status word prints
// "Waiting ....." at the status field first. On success *type holds the
// packet type and pkt_num, pkt_len and packet_data the rest.
bool rpack(uint8_t* type);
bool rpack_quiet(uint8_t* type);
// The second half of rpack: hunts for the packet in the line already in
// line_buffer (ending with recv_eol), from line_pos, and checks it.
bool parse_packet_line(uint8_t* type);
// An E packet with `text` (at most 91 characters of it), numbered pkt_num;
// the send result is not examined.
void send_error_packet(const char* text);

// ---- Send-Init ----
uint8_t send_init_data(uint8_t* dest);
void apply_init_data(const uint8_t* data, uint16_t len);

// Where the next character of line_buffer is taken from.
extern uint8_t line_pos;
// The line in line_buffer came under a parity setting with bytes whose bit 7
// was cleared on the way in although it was no parity bit: some byte from its
// SOH on did not carry the setting's parity (the peer puts none on its
// bytes), and some had bit 7 set.
extern bool line_lost_bit7;
