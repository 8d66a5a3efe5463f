// Fake console and line for the tests (see fake.h).
#include "backend/fake/fake.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Input is read by moving key_pos and line_pos forward; the bytes already read stay in the strings
// until fake_reset.
std::string keys;
size_t key_pos;
std::string line_in;
size_t line_pos;
std::string console_out;
std::string line_out;
FakePeer peer;
// The jump buffer of the innermost fake_run, null outside one. need_input leaves through it when
// the script is over.
jmp_buf* run_jump;
bool timer_armed;
// The armed timer ran out in a wait; platform_timed_out reports it once.
bool timed_out;
// The transfer screen's frames: on between start and stop; the display's
// routine, and whether it holds changes.
bool frames_on;
void (*frame_writer)();
bool frame_waiting;

bool keys_pending() { return key_pos < keys.size(); }
bool line_pending() { return line_pos < line_in.size(); }

// The program needs input: let the peer act, and end the script when it
// supplied nothing the program is waiting for.
void need_input(bool line, bool keyboard) {
  if ((line && line_pending()) || (keyboard && keys_pending())) return;
  ++fake_waits;
  if (peer) peer();
  // Look again, because the peer may have fed input. Input of the kind not waited for doesn't
  // count: keys alone won't end a wait for the line.
  if ((line && line_pending()) || (keyboard && keys_pending())) return;
  // An armed timer ends only waits that include the keyboard. The wait then returns with nothing
  // to read, so callers must check for a key again.
  if (keyboard && timer_armed) {
    ++fake_timeouts;
    timed_out = true;
    return;
  }
  if (!run_jump) {
    fprintf(stderr, "fake platform: the program waits for input outside fake_run\n");
    abort();
  }
  // Lands in fake_run's setjmp and makes it return false; the rest of the functions in between
  // never runs.
  longjmp(*run_jump, 1);
}

}  // namespace

uint8_t fake_aux_config[17];
int fake_breaks_sent;
int fake_waits;
std::vector<size_t> fake_line_flushes;
bool fake_line_lost;
bool fake_eight_bit;
bool fake_in_connect;
size_t fake_connect_end_at;
std::string fake_host_reply;
uint8_t fake_erase_key;
bool fake_utf8_locale;
bool fake_told_eight_bit;
bool fake_line_closed;
bool fake_keys_scripted;
int fake_exit_status;
int fake_timeouts;
uint32_t fake_clock_ms;
bool fake_frames_held;
int fake_frames;

// Arming and stopping both drop a time-out not yet reported, so platform_timed_out has to be asked
// before the timer is touched again.
void fake_arm_timer(bool armed) {
  timer_armed = armed;
  timed_out = false;
}

// Also removes the peer and the typed keys, so fake_set_peer and fake_type come after it. run_jump
// stays as it is, and so do the fake_server_ variables, which a test sets back itself.
void fake_reset() {
  keys.clear();
  key_pos = 0;
  line_in.clear();
  line_pos = 0;
  console_out.clear();
  line_out.clear();
  peer = nullptr;
  memset(fake_aux_config, 0, sizeof fake_aux_config);
  fake_aux_config[4] = 13;  // 9600
  fake_breaks_sent = 0;
  fake_waits = 0;
  fake_line_flushes.clear();
  fake_line_lost = false;
  fake_eight_bit = false;
  fake_in_connect = false;
  fake_connect_end_at = 0;
  fake_host_reply.clear();
  fake_erase_key = 0x7F;
  fake_utf8_locale = false;
  fake_told_eight_bit = false;
  fake_line_closed = false;
  fake_keys_scripted = false;
  fake_exit_status = 0;
  fake_clock_ms = 0;
  fake_timeouts = 0;
  timer_armed = false;
  timed_out = false;
  frames_on = false;
  frame_writer = nullptr;
  frame_waiting = false;
  fake_frames_held = false;
  fake_frames = 0;
}

void fake_type(const std::string& k) { keys.append(k); }
size_t fake_keys_left() { return keys.size() - key_pos; }
void fake_line_feed(const std::string& bytes) { line_in.append(bytes); }
size_t fake_line_left() { return line_in.size() - line_pos; }

// Taking empties console_out, so an offset noted earlier, such as fake_connect_end_at, no longer
// fits what is written next. The same goes for fake_line_take and the sizes in fake_line_flushes.
std::string fake_console_take() {
  std::string s;
  s.swap(console_out);
  return s;
}
const std::string& fake_console() { return console_out; }
std::string fake_line_take() {
  std::string s;
  s.swap(line_out);
  return s;
}
const std::string& fake_line_sent() { return line_out; }
void fake_set_peer(FakePeer p) { peer = p; }

bool fake_run(void (*fn)()) {
  jmp_buf here;
  // Keeps the buffer of an enclosing fake_run, so that runs can nest; both ways out put it back.
  jmp_buf* outer = run_jump;
  run_jump = &here;
  // setjmp gives 0 when first called and 1 when need_input jumps back here. outer is not changed
  // in between, so its value still holds after the jump.
  if (setjmp(here)) {
    run_jump = outer;
    return false;
  }
  fn();
  run_jump = outer;
  return true;
}

// ---- Console ----

uint8_t dos_key_echo() {
  need_input(false, true);
  // This CR is neither taken from keys nor echoed. timed_out stays set, so the caller can tell it
  // from a typed CR through platform_timed_out.
  if (!keys_pending()) return '\r';  // the host's timer ran out: no key to read
  uint8_t k = static_cast<uint8_t>(keys[key_pos++]);
  console_out.push_back(static_cast<char>(k));
  return k;
}

void dos_display_char(uint8_t c) { console_out.push_back(static_cast<char>(c)); }
void dos_display_key(uint8_t key) { console_out.push_back(static_cast<char>(key)); }  // as echoed

uint8_t dos_direct_io(uint8_t c) {
  // 0xFF asks for a key instead of writing one. The read neither waits nor echoes, and gives 0
  // when no key is pending.
  if (c != 0xFF) {
    console_out.push_back(static_cast<char>(c));
    return 0;
  }
  if (!keys_pending()) return 0;
  return static_cast<uint8_t>(keys[key_pos++]);
}

void dos_display_string(const char* text) { console_out.append(text); }

bool dos_input_status() { return keys_pending(); }
bool console_eight_bit() { return fake_eight_bit; }

void console_connect_start() { fake_in_connect = true; }
void console_connect_end() {
  fake_in_connect = false;
  fake_connect_end_at = console_out.size();
}
// The host's bytes join the console's as they were shown, untranslated.
void dos_display_host_char(uint8_t c) { console_out.push_back(static_cast<char>(c)); }
// Hands over at most size bytes and keeps the rest for the next call: 5 bytes owed and room for 3
// give 3, then 2, then 0.
size_t console_host_reply(uint8_t* out, size_t size) {
  const size_t n = fake_host_reply.size() < size ? fake_host_reply.size() : size;
  memcpy(out, fake_host_reply.data(), n);
  fake_host_reply.erase(0, n);
  return n;
}
uint8_t console_erase_key() { return fake_erase_key; }
bool console_tell_eight_bit() {
  if (!fake_utf8_locale || fake_eight_bit || fake_told_eight_bit) return false;
  fake_told_eight_bit = true;
  return true;
}
bool dos_keys_scripted() { return fake_keys_scripted; }
bool dos_keys_ended() { return fake_keys_scripted && !keys_pending(); }
void dos_show_console_warnings() {}

void dos_frames_start(void (*write_held)()) {
  frames_on = true;
  frame_writer = write_held;
  frame_waiting = false;
}
void dos_frames_stop() {
  frames_on = false;
  frame_waiting = false;
}
// Outside dos_frames_start and dos_frames_stop a frame is always due, whatever fake_frames_held
// says.
bool dos_frame_due() { return !frames_on || !fake_frames_held; }
void dos_frame_written() {
  frame_waiting = false;
  ++fake_frames;
}
void dos_frame_held() { frame_waiting = true; }
bool fake_frame_tick() {
  // dos_frames_stop leaves frame_writer set, so frames_on is what keeps a stopped screen from
  // being written.
  if (!frames_on || !frame_waiting || !frame_writer) return false;
  frame_writer();
  return true;
}

// ---- Line ----

void bios_aux_output(uint8_t b) { line_out.push_back(static_cast<char>(b)); }
void bios_aux_send(const uint8_t* bytes, uint16_t n) { line_out.append(reinterpret_cast<const char*>(bytes), n); }
bool bios_aux_status() { return line_pending(); }
uint8_t bios_aux_input() {
  // A 0 may also be a real byte from the host; bios_aux_status tells the two apart beforehand.
  if (!line_pending()) return 0;
  return static_cast<uint8_t>(line_in[line_pos++]);
}
// Shows the unread bytes without taking them. The pointer goes into line_in, so it holds only
// until the next fake_line_feed or fake_reset.
uint16_t bios_aux_peek(const uint8_t** bytes) {
  *bytes = reinterpret_cast<const uint8_t*>(line_in.data()) + line_pos;
  const size_t n = line_in.size() - line_pos;
  // The count is capped to fit 16 bits: of 70000 unread bytes the first peek offers 65535, and
  // once those are consumed the next offers 4465.
  return static_cast<uint16_t>(n < 0xFFFF ? n : 0xFFFF);
}
// n must not exceed what bios_aux_peek gave. Past the end of line_in, the unsigned subtraction in
// fake_line_left would wrap to a huge count.
void bios_aux_consume(uint16_t n) { line_pos += n; }
void bios_aux_discard() { line_pos = line_in.size(); }
void bios_aux_read_config(uint8_t* block) { memcpy(block, fake_aux_config, sizeof fake_aux_config); }
void bios_aux_write_config(const uint8_t* block) { memcpy(fake_aux_config, block, sizeof fake_aux_config); }
void send_break() { ++fake_breaks_sent; }
bool bios_aux_lost() { return fake_line_lost; }
bool bios_aux_closed() { return fake_line_closed && !line_pending(); }

void platform_wait(bool line, bool keyboard) {
  // Noted before need_input, since the peer it calls may take line_out and leave it empty.
  fake_line_flushes.push_back(line_out.size());
  need_input(line, keyboard);
}
void platform_expect_line_bytes(uint16_t) {}

bool platform_timed_out() {
  const bool was = timed_out;
  timed_out = false;
  return was;
}

// The time runs out at once when the peer supplies nothing.
bool platform_wait_line(int) {
  // Unlike platform_wait, running dry here returns false to the caller: no jump out of fake_run,
  // and timed_out is not set.
  if (line_pending()) return true;
  ++fake_waits;
  if (peer) peer();
  if (line_pending()) return true;
  ++fake_timeouts;
  return false;
}

void platform_set_exit_status(int status) { fake_exit_status = status; }

uint32_t platform_clock_ms() { return fake_clock_ms; }
