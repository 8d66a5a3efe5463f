// What quodle-host's loop asks of its machine beyond platform.h: the timer
// the program does not have, whether the line has closed for good, and the
// log. The host has no keyboard and no screen: the transfer screen's output
// is dropped. A wait for the line that outlasts the armed timer ends, and
// platform_timed_out() then tells the protocol core so: rpack gives false
// and the host resends or NAKs. Two backends: backend/quodle-host (real) and
// backend/fake (tests, over the fake line).
#pragma once

#include <cstdint>

// Arms the timer for `seconds` from now; a wait that lasts past it ends the
// read. server_timer_stop disarms it: waits are then unbounded.
void server_timer_start(uint16_t seconds);
void server_timer_stop();
// True once the line has closed (end of input, hang-up, reset): every read
// fails at once from then on.
bool server_line_gone();

// The idle limit, in seconds, once it has closed the line: nothing was read
// for that long, and server_line_gone() holds from then on. 0 until then,
// and always on a line without a limit.
uint32_t server_line_idle();

// The end signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) that is ending the
// host, by its name ("SIGTERM"), for the routine of platform_on_end;
// nullptr while none has arrived.
const char* server_end_signal();

// The host's record: one line per transfer and refused request on stderr,
// the UTC time in front. server_log_start turns it on, unless `quiet`, or
// stderr is the line itself (a terminal or socket shared with the line),
// which must carry nothing but the host's own bytes. server_log_write adds
// the time and the newline to `text`, which holds no control bytes.
void server_log_start(bool quiet);
void server_log_write(const char* text);
