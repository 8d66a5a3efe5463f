// The transfer status screen. Fields are reached by cursor addressing (ESC Y
// row+32 col+32); row 4 is reached by addressing row 3 and sending LF.
#include "display/display.h"

#include "names/names.h"
#include "platform/platform.h"
#include "state/state.h"

namespace {

constexpr char kFileInterruptAck[] = "File interrupt: OK  ";
constexpr char kGroupInterruptAck[] = "File group interrupt: OK  ";
constexpr char kNonAsciiWarning[] = "Warning - Non Ascii char";
constexpr char kNoNotice[] = "";

void write_field(uint8_t field, ScreenValue v) {
  switch (field) {
    case kStatusField:
      goto_status_field();
      dos_display_string(v.text);
      break;
    case kPacketField:
      goto_packet_field();
      print_count(v.count);
      break;
    case kRetryField:
      goto_retry_field();
      print_count(v.count);
      break;
    default:  // a notice covers the whole field: the tail of a longer one is erased
      goto_notice_field();
      dos_display_string(v.text);
      dos_display_string("\x1bK");
      break;
  }
}

bool same(ScreenValue a, ScreenValue b) { return a.text == b.text && a.count == b.count; }

// One frame: the fields changed since the last, in the order they changed,
// so that the cursor ends where the last change left it.
void write_held() {
  for (;;) {
    uint8_t next = kScreenFields;
    for (uint8_t f = 0; f < kScreenFields; ++f) {
      const ScreenField& c = held_screen.fields[f];
      if (c.pending && (next == kScreenFields || c.order < held_screen.fields[next].order)) next = f;
    }
    if (next == kScreenFields) break;
    ScreenField& c = held_screen.fields[next];
    c.pending = false;
    if (c.known && same(c.latest, c.shown)) continue;
    write_field(next, c.latest);
    c.shown = c.latest;
    c.known = true;
  }
  held_screen.waiting = false;
  dos_frame_written();
}

// Outside a transfer screen a field is written at once; on it, the value is
// held and goes out with the next frame, at once when one is due.
void set_field(uint8_t field, ScreenValue v) {
  if (!held_screen.on) {
    write_field(field, v);
    return;
  }
  ScreenField& c = held_screen.fields[field];
  c.latest = v;
  c.pending = true;
  c.order = ++held_screen.clock;
  if (held_screen.waiting) return;
  if (dos_frame_due()) {
    write_held();
  } else {
    held_screen.waiting = true;
    dos_frame_held();
  }
}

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
  held_screen = HeldScreen{};
  held_screen.on = true;
  dos_frames_start(write_held);
}

void transfer_screen_end() {
  if (!held_screen.on) return;
  if (held_screen.waiting) write_held();
  held_screen.on = false;
  dos_frames_stop();
}

void show_status(const char* word) { set_field(kStatusField, {word, 0}); }
void show_packet_count(uint16_t value) { set_field(kPacketField, {nullptr, value}); }
void show_retry_count(uint16_t value) { set_field(kRetryField, {nullptr, value}); }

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

void show_interrupt_ack() {
  set_field(kNoticeField, {transfer.interrupt_flag == 'X' ? kFileInterruptAck : kGroupInterruptAck, 0});
}

void clear_interrupt_ack() { set_field(kNoticeField, {kNoNotice, 0}); }

void show_nonascii_warning() { set_field(kNoticeField, {kNonAsciiWarning, 0}); }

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
