// quodle-host's server: a prompt for a person on the line, and the host side
// of the protocol for the program. Its transfers are small state machines of
// their own, built from the protocol core (spack, rpack, Send-Init, the
// sender's encoding, the receiver's file writing), with the timer the
// program does not have: a packet that does not come in time is asked for
// again (NAK) or sent again, and after `tries` misses in a row the transfer
// is given up with an E packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/exchange.h"
#include "state/state.h"

// ---- serve.cc ----
// Answers the packet just read (rpack's results): S starts receiving, R
// sending, G a server command, a repeat of server_transfer.last_end's B is
// acknowledged; anything else is ignored. A request that ends a transfer early (kNext)
// is served in turn.
Served serve_packet(uint8_t type);

// ---- serve_receive.cc ----
// Receives a batch; packet_data holds the peer's S, pkt_num its number.
Served receive_files();
// RECEIVE at the prompt: waits for the peer's S, NAKing 0 when it is late.
// kNext when a packet came: its type in server_transfer.next_request, for
// the caller to serve.
Served wait_for_send();

// ---- serve_send.cc ----
// The check send_files makes first, for a caller that says more between it
// and the wait: nullptr when every name finds a file (*group then tells a
// wildcard or several names), else the reason, logged as a refusal.
const char* check_send_names(const uint8_t* names, uint16_t len, bool several, bool* group);
// Sends the files that `names` (len characters: one name or wildcard, or
// with `several` any number of them separated by blanks) find, after
// `delay` seconds, as one transfer. Returns kFailed at once, with `*error`
// set and nothing sent, when a name matches nothing or is refused. kNext
// when the peer's next request came in place of the acknowledgement of the
// final B (the files have all arrived): its type is in
// server_transfer.next_request.
Served send_files(const uint8_t* names, uint16_t len, bool several, uint16_t delay, const char** error);
constexpr char kUnableToOpen[] = "?Unable to open file";

// ---- server_names.cc ----
// Turns the F packet's name into fcb: the base name (no directory part, no
// leading dots), shortened to 8.3 as the file services do. The file takes
// it, or ~1 to ~999 in place of its end while that is taken, only when it
// is kept (files_create_incoming); `guess` (kFormLen bytes) receives the
// one it would take now. nullptr on success, else the text for the E
// packet (also when every numbered name is taken already).
const char* choose_incoming_name(uint8_t* guess);
// Prepares fcb, search_fcb and group_mode from a requested name (a name or
// a wildcard, any case) and finds its first match. nullptr on success, else
// the reason nothing is served.
const char* find_requested(const uint8_t* name, uint16_t len);
// True when the requested name (as find_requested takes it) stands for the
// served file whose 8.3 form is `form`: its pattern fits it. A long name
// fits only its alias, which find_requested has found to be that file's.
bool request_finds(const uint8_t* name, uint16_t len, const uint8_t* form);
// `text` (a file or directory name) as it is safe to show on the user's
// terminal: valid UTF-8 as it is, but control bytes, DEL, the C1 controls and
// bytes that are not UTF-8 as \xNN, and a backslash as \\. Cut, at a whole
// character, to fit `size` bytes with the NUL. A name may need 4 bytes for each
// of its own.
void shown_text(const char* text, char* out, size_t size);

// ---- server_log.cc ----
// The file (or request) being logged, and the counts of the group it is in.
// A directory's own name is at most 255 bytes; every byte may become \xNN.
constexpr size_t kLogNameMax = 255;
constexpr size_t kLogNameSize = 4 * kLogNameMax + 1;
struct ServerLog {
  const char* direction;     // "send" or "receive"
  char name[kLogNameSize];   // as the peer named or was sent it
  char stored[kLogNameSize]; // the directory's own name of the file
  uint32_t bytes;            // file bytes sent or written
  uint32_t packets;          // packets of the file that were acknowledged
  uint32_t resends;          // packets sent again, NAKs, answers repeated
  bool open;                 // begun and not yet written
  uint32_t group_files;      // files of the group completed
  uint32_t group_bytes;
  bool group_open;           // a group's line is due at its end
  char group[kLogNameSize];  // the group's request
};
extern ServerLog server_log;
constexpr char kLogCompleted[] = "completed";
constexpr char kLogInterrupted[] = "interrupted";
// Starts the record of a file: its name as the peer gave it or was sent it.
void log_begin(const char* direction, const uint8_t* name, uint16_t len);
// A file sent: its record named as its F packet names it, from its 8.3 form.
void log_begin_sent(const uint8_t* form);
// The directory's own name of the file, or the 8.3 form's as the directory
// names it.
void log_stored(const char* name);
void log_stored_form(const uint8_t* form);
// Writes the record begun last, once: outcome "completed", "failed",
// "discarded"...; `reason` (or nullptr) the text that explains it.
void log_end(const char* outcome, const char* reason);
void log_refused(const char* direction, const uint8_t* name, uint16_t len, const char* reason);
// A request that may send several files: its counts from zero and, for a
// `group` (a wildcard or several names), one more line at its end.
void log_group_begin(const uint8_t* request, uint16_t len, bool group);
// Writes the group's line, once, if one is due; `reason` as for log_end.
void log_group_end(const char* outcome, const char* reason);
// An end signal ends the host: the open record, and its group's, written
// as interrupted, with the signal's name as the reason.
void log_interrupted(const char* signal);
// The idle limit closed the line: the host's last line says so.
void log_idle(uint32_t seconds);

// Run when an end signal ends the host (platform_on_end): the incoming
// file given up, and the transfer's record written as interrupted.
void server_on_end();

// ---- prompt.cc ----
// The host's life: greeting, prompt, commands and packets, until EXIT, G L
// or the end of the line. The exit status.
int run_server();
