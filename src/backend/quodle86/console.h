// The console's buffers and descriptors (console.cc): the screen's output
// buffer, the keys read from stdin, the terminal's modes. Nothing here waits
// or ends the program: a write that would block, a terminal gone and the end
// of the keys are reported to the waits above (wait.cc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/quodle86/z100.h"

struct winsize;

// Puts a terminal on stdin into raw mode. False after a message.
bool console_start();
// --8bit, for console_eight_bit.
void console_set_eight_bit(bool on);
// --z100: in CONNECT the host's bytes are the Z-100 console's, drawn for
// this terminal, the keys are sent as the Z-100 sends them, and the host's
// pty is the Z-100's 24 x 80. Set before the line opens.
void console_set_z100(bool on);
// The size a host's pty takes: the terminal's (24 x 80 when unknown), or
// always 24 x 80 in Z-100 mode.
void console_window_size(winsize* size);
// After the last output went out: true when the screen's last byte ended
// no line (the next program's output starts on a line of its own).
bool console_end_needs_line_end();
// Restores the terminal and closes the console's own descriptor.
void console_leave();
// Async-signal-safe: puts the terminal back as it was / into raw mode again.
void console_restore_now();
void console_raw_again();

// ---- the screen's output ----
// The most one byte renders into, of the program's or the host's.
constexpr size_t kConsoleRenderMax = kZ100RenderMax;
// A byte of the program's, of the host's, rendered for the terminal into
// `out` (kConsoleRenderMax bytes): their count.
size_t console_render(uint8_t c, char* out);
size_t console_render_host(uint8_t c, char* out);
// CONNECT begins / ends: what the terminal is sent for it (Z-100 mode).
size_t console_connect_begin(char* out);
size_t console_connect_leave(char* out);
// The buffer takes `n` more bytes; console_put adds them (room made first).
bool console_has_room(size_t n);
void console_put(const char* bytes, size_t n);
// Something is buffered that a terminal still there has not taken.
bool console_output_waiting();
// The descriptor written to; false when it is stdout itself, whose writes
// block (a file, a pty's master side) unless poll says it is writable.
int console_out_fd();
bool console_out_nonblocking();
enum class ConsoleWrite : uint8_t { kWrote, kBlocked, kInterrupted, kGone };
// One write of what is buffered: kBlocked when the terminal takes nothing
// now, kGone when it went away (the buffer is dropped, nothing more is written).
ConsoleWrite console_write();
// Outside the frames: the milliseconds until what was written is shown, 0
// when due (right after a key, or a few tens of milliseconds after it was
// written), -1 when nothing waits.
int console_show_wait_ms();

// ---- keys ----
bool console_keys_waiting();
uint8_t console_take_key();
enum class KeysRead : uint8_t { kKeys, kNone, kGone };
// Reads whatever keys stdin has without waiting (the caller knows it is
// readable, or polls): kGone when a terminal ended or hung up; a script's
// end is noted (console_keys_ended) as kNone.
KeysRead console_read_keys();
bool console_keys_ended();
// A script ended: the last key taken ended no line / a CR is typed for it.
bool console_script_line_open();
void console_type_line_end();
// The warning about the terminal shown after the banner, "" for none.
const char* console_warning();
