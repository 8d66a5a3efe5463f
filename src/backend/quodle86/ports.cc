// The DOS console and BIOS auxiliary-port entries of the contract, over the
// console's and the line's buffers (console.cc, line.cc): a buffer that is
// full, a key or a line byte that must be waited for, go to the waits
// (wait.cc).
#include "backend/posix/posix.h"
#include "backend/quodle86/console.h"
#include "backend/quodle86/line.h"
#include "backend/quodle86/start.h"
#include "backend/quodle86/translate.h"
#include "backend/quodle86/wait.h"
#include "platform/platform.h"

namespace {

static_assert(kConsoleRenderMax >= kRenderMax, "a translated byte fits");

// Rendered bytes into the screen's buffer, which is flushed first when it
// lacks the room.
void show(const char* bytes, size_t n) {
  if (n == 0) return;
  if (!console_has_room(n)) wait_console_flush();
  console_put(bytes, n);
}

void show_translated(uint8_t c) {
  char rendered[kConsoleRenderMax];
  show(rendered, console_render(c, rendered));
}

}  // namespace

// ---- DOS console functions ----

uint8_t dos_key_echo() {
  wait_line_flush();
  wait_screen_for_key();
  wait_for_key();
  uint8_t key = console_take_key();
  dos_display_key(key);
  return key;
}

void dos_display_char(uint8_t c) { show_translated(c); }

void dos_display_key(uint8_t key) {
  char echo[kRenderMax];
  size_t n = render_key_echo(key, echo);
  for (size_t i = 0; i < n; ++i) show_translated(static_cast<uint8_t>(echo[i]));
}

uint8_t dos_direct_io(uint8_t c) {
  if (c != 0xFF) {
    show_translated(c);
    return 0;
  }
  return wait_look_at_keys() ? console_take_key() : 0;
}

void dos_display_string(const char* text) {
  while (*text) show_translated(static_cast<uint8_t>(*text++));
}

bool dos_input_status() { return wait_look_at_keys(); }

void dos_display_host_char(uint8_t c) {
  char rendered[kConsoleRenderMax];
  show(rendered, console_render_host(c, rendered));
}

void console_connect_start() {
  char setup[kConsoleRenderMax];
  show(setup, console_connect_begin(setup));
}

void console_connect_end() {
  char restore[kConsoleRenderMax];
  show(restore, console_connect_leave(restore));
}

void dos_show_console_warnings() { dos_display_string(console_warning()); }

// ---- BIOS auxiliary-port entries ----

void bios_aux_output(uint8_t b) {
  if (!line_is_open()) return;
  if (line_output_full()) wait_line_flush();
  line_put(&b, 1);
}

bool bios_aux_status() {
  program_check_end();
  if (line_bytes_waiting()) return true;
  // Right after output went to the line its answer cannot be there yet:
  // the wait that follows a false status finds it (or anything else).
  wait_line_flush();
  if (!line_sent()) line_fill();
  if (line_bytes_waiting()) return true;
  wait_show_due();
  return false;
}

uint8_t bios_aux_input() { return bios_aux_status() ? line_take_byte() : 0; }

uint16_t bios_aux_peek(const uint8_t** bytes) { return bios_aux_status() ? line_peek(bytes) : 0; }

void bios_aux_send(const uint8_t* bytes, uint16_t n) {
  while (n > 0 && line_is_open()) {
    if (line_output_full()) wait_line_flush();
    const size_t part = line_put(bytes, n);
    bytes += part;
    n = static_cast<uint16_t>(n - part);
  }
  wait_line_flush();
}

void bios_aux_write_config(const uint8_t* block) {
  if (!line_config_sets_device(block)) return;
  wait_line_flush();
  line_set_speed(block);
}

void send_break() {
  if (!line_is_device()) return;
  wait_line_flush();
  line_send_break();
}

bool platform_wait_line(int ms) {
  const int64_t end_ms = clock_now_ns() / 1000000 + ms;
  for (;;) {
    if (bios_aux_status()) return true;
    if (bios_aux_closed() || !wait_for_input(true, false, end_ms)) return false;
  }
}
