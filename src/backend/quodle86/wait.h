// The waits of quodle86's backend (wait.cc): every blocking poll, the
// screen's flushes and frames, the line's flushes, and where the program is
// ended when the console or the line reports its end. Above console.cc and
// line.cc.
#pragma once

#include <cstdint>

// Blocks SIGWINCH and catches it: a wait lets it in and passes the
// terminal's new size on to the host's pty (line_follow_window). Release
// puts back the mask and the handler found; both safe to repeat.
void wait_watch_window();
void wait_release_window();
// platform_wait with an end: `end_ms` on the monotonic clock, -1 for none.
// False when the end came first.
bool wait_for_input(bool line, bool keyboard, int64_t end_ms);
// Writes all the screen's output, waiting for the terminal; a terminal gone
// ends the program (unless it is finishing).
void wait_console_flush();
// Shows what was written once it has waited its time (a few tens of
// milliseconds), or the frame that is due.
void wait_show_due();
// Before a block of a packet's time: the screen's output now, without
// waiting for the terminal while a transfer screen's frames are on.
void wait_frame_tick();
// True while a transfer screen's frames are on: a transfer runs.
bool wait_frames_on();
// Before a key is waited for: the screen shows what answers it.
void wait_screen_for_key();
// The console's end: the screen's last output, the terminal restored.
void wait_console_finish();
// A key without waiting, or false; the line and the screen get their due
// when there is none.
bool wait_look_at_keys();
// Waits until a key is there; a script's end types the CR its last line
// lacks, or ends the program.
void wait_for_key();
// Writes all the line's output, taking what the peer sends meanwhile.
void wait_line_flush();
// Flushes, lets a command read what was written to it last (a second or
// two at most), then releases the line.
void wait_line_finish();
