// The fake backend of the tests: scripted keys, the console bytes as the
// program wrote them (before any rendering), and an in-memory line. A test
// may install a peer, called whenever the program would wait with nothing
// to read; it plays the host by looking at what was sent and feeding
// replies or keys. When a wait finds nothing even after the peer ran, the
// script is over: control returns to fake_run's caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void fake_reset();

// Keys the user types, in order.
void fake_type(const std::string& keys);
size_t fake_keys_left();

// Bytes arriving from the host on the line.
void fake_line_feed(const std::string& bytes);
size_t fake_line_left();

// Everything written to the console / the line since the last take.
std::string fake_console_take();
const std::string& fake_console();
std::string fake_line_take();
const std::string& fake_line_sent();

// The peer: called when the program waits and nothing is pending.
using FakePeer = void (*)();
void fake_set_peer(FakePeer peer);

// Runs fn until it returns (true) or the script runs out of input (false).
bool fake_run(void (*fn)());

// The host's timer (server_fake.cc): while armed, a wait that the peer leaves
// without input ends as the timer running out would (platform_timed_out
// answers true once), counted in fake_timeouts. The host's line closes for good once
// fake_server_line_gone is set and the fed bytes are read.
void fake_arm_timer(bool armed);
extern int fake_timeouts;
extern bool fake_server_line_gone;
// The seconds the host's timer was armed with last.
extern uint16_t fake_server_timer_seconds;
// What server_line_idle gives, as a test sets it (with fake_server_line_gone).
extern uint32_t fake_server_line_idle;
// The end signal's name server_end_signal gives, as a test sets it.
extern const char* fake_server_end_signal;
// The host's log lines (without their time), once server_log_start has run.
extern std::string fake_server_log;
extern bool fake_server_log_on;

// The line's configuration block as the BIOS stand-in keeps it, the number
// of breaks sent, and the number of times the program blocked in a wait.
extern uint8_t fake_aux_config[17];
extern int fake_breaks_sent;
extern int fake_waits;
// How much the line had been sent at each platform_wait, where the real
// backends flush what was written: the boundaries of the line's writes.
extern std::vector<size_t> fake_line_flushes;
// The line's device is gone (bios_aux_lost), as a test sets it.
extern bool fake_line_lost;
// The terminal shows 8-bit bytes (--8bit), as a test sets it.
extern bool fake_eight_bit;
// CONNECT has started its console and not yet ended it; where the console
// stood when it last ended.
extern bool fake_in_connect;
extern size_t fake_connect_end_at;
// What the console owes the host (console_host_reply takes it), as a test
// sets it.
extern std::string fake_host_reply;
// The terminal's erase character (DEL unless a test sets another), and a
// user whose locale names UTF-8 (told once, as the terminal backend does).
extern uint8_t fake_erase_key;
extern bool fake_utf8_locale;
// The line has closed for good (bios_aux_closed once its bytes are read);
// the keys come from a script (dos_keys_scripted); the status the program
// would end with at the end of its keys (platform_set_exit_status).
extern bool fake_line_closed;
extern bool fake_keys_scripted;
extern int fake_exit_status;
// The clock of platform_clock_ms, as a test sets or advances it (a peer that
// plays time passing); 0 after fake_reset.
extern uint32_t fake_clock_ms;
// The transfer screen's frames: while fake_frames_held is set, no frame is
// due and the display holds its changes; fake_frame_tick then writes them as
// a wait would once one is due (false when nothing was held). fake_frames
// counts the frames written.
extern bool fake_frames_held;
extern int fake_frames;
bool fake_frame_tick();
