// The transfer status screen. Fields are reached by cursor addressing (ESC Y
// row+32 col+32); row 4 is reached by addressing row 3 and sending LF.
#include "display/display.h"

#include "names/names.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

void print_packet_data() {
  // Reception never accepts more, but the length must not reach past packet_data.
  const uint16_t n = pkt_len <= kMaxPacketData ? pkt_len : kMaxPacketData;
  show_peer_text(packet_data, n);
}

}  // namespace

void show_peer_text(const uint8_t* text, uint16_t len) {
  while (len > 0) {
    char piece[kShownPieceSize];
    const int took = names_shown_piece(text, len, piece);
    dos_display_string(piece);
    text += took;
    len = static_cast<uint16_t>(len - took);
  }
}

void screen_clear() { dos_display_string("\x1bH\x1bJ"); }
void screen_home() { dos_display_string("\x1bH"); }

void transfer_screen() {
  screen_clear();
  screen_home();
  dos_display_string("\r\n                PELWA/Tobrick Heath/Zenith Z-100 Quodle-86 V1.20"
                     "\r\n\r\nNumber of packets:   "
                     "\r\nNumber of retries:   "
                     "\r\nFile name ");
  reset_record_buffer();
}

void reset_record_buffer() {
  record_left = kRecordSize;
  record_ptr = dta;
}

void goto_packet_field() { dos_display_string("\x1bY#5"); }         // row 3, column 21
void goto_status_field() { dos_display_string("\x1bY#T"); }         // row 3, column 52
void goto_retry_field() { dos_display_string("\x1bY#5\n"); }        // row 4, column 21
void goto_notice_field() { dos_display_string("\x1bY#T\n"); }       // row 4, column 52
void goto_file_name() { dos_display_string("\x1bY%,\x1bK"); }       // row 5, column 12
void goto_error_line() { dos_display_string("\x1bY& "); }           // row 6, column 0
void goto_park_position() { dos_display_string("\x1bY' "); }        // row 7, column 0
void goto_debug_line() { dos_display_string("\x1bY( "); }           // row 8, column 0

// A notice covers the whole field: the tail of a longer one is erased.
void show_interrupt_ack() {
  goto_notice_field();
  dos_display_string(transfer.interrupt_flag == 'X' ? "File interrupt: OK  \x1bK"
                                                    : "File group interrupt: OK  \x1bK");
}

void clear_interrupt_ack() {
  goto_notice_field();
  dos_display_string("\x1bK");
}

void show_nonascii_warning() {
  goto_notice_field();
  dos_display_string("Warning - Non Ascii char\x1bK");
}

void print_decimal(uint16_t value) {
  const uint16_t quotient = value / 10;
  if (quotient != 0) print_decimal(quotient);
  dos_display_char(static_cast<uint8_t>('0' + value % 10));
}

void print_count(uint16_t value) {
  uint8_t width = 1;
  for (uint16_t v = value; v >= 10; v /= 10) ++width;
  print_decimal(value);
  for (; width < kCountWidth; ++width) dos_display_char(' ');
}

void show_error_text(const char* text) {
  goto_error_line();
  dos_display_string(text);
  dos_display_string("\x1bK");
}

void show_error_packet() {
  transfer.state = 'A';
  goto_error_line();
  print_packet_data();
  dos_display_string("\x1bK");
}

void print_packet_text() {
  dos_display_string("\r\n");
  print_packet_data();
}
