// CONNECT: the keyboard and screen become a plain terminal on the serial
// line; one escape character introduces the local commands.
#include "terminal/connect.h"

#include "link/link.h"
#include "parser/parser.h"
#include "platform/ascii.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "state/state.h"

namespace {

constexpr uint8_t kReadKey = 0xFF;  // DOS 06h: read a key instead of writing
// In batch use, once every key of the script has gone to the host, the
// connection closes after the host has been silent this long.
constexpr int kBatchQuietMs = 1000;

const char kHelp[] =
    "\r\n?  This message"
    "\r\nC  Close the connection"
    "\r\nS  Status of the connection"
    "\r\nB  Send a break"
    "\r\nTyping the escape character will send it to the host"
    "\r\n\r\nCommand>";

const char kEightBitHint[] =
    "[Bit 7 of the host's bytes is cleared: to keep them, start with --8bit"
    " and SET PARITY NONE]";

// The most a console answers the host at once (a cursor position report).
constexpr size_t kHostReplyMax = 16;

// Bytes 0x80-0xFF pass whole when the terminal shows them and no parity
// takes bit 7.
bool passes_eight_bit() { return console_eight_bit() && settings.parity == kParityNone; }

// A byte to the screen. 0xFF (which 06h takes as "read a key") goes out
// through 02h.
void show_byte(uint8_t b) {
  if (b == kReadKey)
    dos_display_char(b);
  else
    dos_direct_io(b);
}

// Blocks on the keyboard alone: the line is not read meanwhile. A script
// that ends here (after the escape character) closes the connection.
uint8_t wait_for_key() {
  for (;;) {
    if (dos_keys_ended()) return 'C';
    const uint8_t k = dos_direct_io(kReadKey);
    if (k != 0) return k;
    platform_wait(false, true);
  }
}

void send_key(uint8_t key) {
  // The terminal's backarrow key sends what BACKARROW says; every other key,
  // Ctrl-H among them, goes as typed.
  if (key == console_erase_key()) key = settings.backarrow == 1 ? kDel : kBs;
  port_write_char(key);
  if (settings.local_echo) {
    // As sent, without its parity bit; an 8-bit key (from a UTF-8 terminal)
    // whole when it went without parity.
    const uint8_t shown = passes_eight_bit() ? key : key & 0x7F;
    if (shown == kBs || shown == kCr || shown >= 0x20) show_byte(shown);
  }
}

// Comes before the program's own text during CONNECT: CAN ends any sequence
// the host left unfinished at the terminal, which would take the text as its
// own bytes.
void end_host_sequence() { dos_direct_io(kCan); }

// A notice of the program's own on a line of its own.
void show_notice(const char* text) {
  end_host_sequence();
  dos_display_string("\r\n");
  dos_display_string(text);
  dos_display_string("\r\n");
}

// The command after the escape character; false when it closes the
// connection. *sent tells whether a byte went to the line.
bool escape_command(bool* sent) {
  for (;;) {
    const uint8_t key = wait_for_key();
    const uint8_t upper = key & ~0xA0;
    if (upper == 'C') return false;
    if (upper == 'S') {
      end_host_sequence();
      show_status();
    } else if (upper == 'B') {
      send_break();
    } else if (key == '?') {
      end_host_sequence();
      dos_display_string(kHelp);
      continue;  // the next key is a command as well
    } else if (key == settings.escape_char) {
      port_write_char(key);
      *sent = true;
    } else {
      dos_direct_io(kBel);
    }
    return true;
  }
}

// One byte from the host to the screen, bit 7 cleared unless it passes
// whole (a UTF-8 user is told once how to keep it); the flow-control and
// filler bytes are dropped. What the console owes the host for it goes to
// the line.
void show_received(uint8_t b) {
  if (!passes_eight_bit() && (b & 0x80)) {
    if (console_tell_eight_bit()) show_notice(kEightBitHint);
    b &= 0x7F;
  }
  if (b == kDel || b == kXoff || b == kXon || b == kNul) return;
  dos_display_host_char(b);
  uint8_t reply[kHostReplyMax];
  const size_t n = console_host_reply(reply, sizeof reply);
  for (size_t i = 0; i < n; ++i) port_write_char(reply[i]);
}

// The line's device went away or came back since `*lost` was last shown;
// the line closed for good, shown once.
void show_line_change(bool* lost, bool* closed) {
  if (!*closed && bios_aux_closed()) {
    *closed = true;
    show_notice("[Line closed]");
  }
  if (bios_aux_lost() == *lost) return;
  *lost = !*lost;
  show_notice(*lost ? "[Line lost]" : "[Line back]");
}

}  // namespace

bool connect_command() {
  if (!parse_confirm()) return false;
  console_connect_start();  // before the banner: a Z-100 console starts cleared
  dos_display_string("\r\n");
  bios_aux_read_config(settings.aux_config);
  dos_display_string("\r\n[Connecting to host, type ");
  show_escape_char();
  dos_display_string(" C to return to PC");
  show_baud();
  dos_display_string("]\r\n\r\n\r\n");

  bool lost = false;
  bool closed = false;
  for (;;) {
    show_line_change(&lost, &closed);
    bool sent = false;
    bool busy = false;
    const uint8_t key = dos_direct_io(kReadKey);
    if (key != 0) {
      busy = true;
      if (key != settings.escape_char) {
        send_key(key);
        sent = true;
      } else if (!escape_command(&sent)) {
        break;
      }
    }
    if (bios_aux_status()) {
      busy = true;
      show_received(bios_aux_input());
    }
    // A script's keys have all gone: what the host answers is shown, and
    // its silence closes the connection as C would.
    if (dos_keys_ended()) {
      if (!busy && !platform_wait_line(kBatchQuietMs)) break;
      continue;
    }
    // Idle: block until either side has input. After a byte was sent the
    // same call flushes it to the line at once, even while the line is busy
    // (it then returns without blocking), once no key that came with it is
    // left: an arrow key's bytes or a paste go to the host in one write.
    if (!busy || (sent && !dos_input_status())) platform_wait(true, true);
  }
  console_connect_end();
  show_notice("[Back at micro]");
  return true;
}
