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

struct ServerConfig {
  const char* dir;   // as the greeting shows it
  uint16_t timeout;  // --timeout; 0: the peer's Send-Init decides
  uint16_t tries;    // misses in a row before a transfer is given up
};
extern ServerConfig server_config;

// How serving a packet (or a command) ended.
enum class Served : uint8_t {
  kDone,     // the transfer or command ran to its end
  kFailed,   // the transfer was given up; the peer has been told, if it can be
  kIgnored,  // a packet that starts nothing here (a stray reply)
  kFinish,   // G F: back to the prompt
  kLogout,   // G L: the host ends
  kGone,     // the line closed
};

// ---- serve.cc ----
// Seconds the timer gives each packet of the current transfer.
constexpr uint16_t kDefaultTimeout = 5;
extern uint16_t transfer_timeout;
// A new transfer: the send-side link parameters back to their defaults and
// the timer at 5 s (or --timeout) until the peer's Send-Init is known.
void start_transfer();
// The timeout the peer's Send-Init data asks for (0 counts as 5 s), unless
// --timeout was given.
void take_peer_timeout(const uint8_t* data, uint16_t len);
// Reads one packet within the timer armed last; false for a damaged packet
// and when the timer ran out or the line closed.
bool read_packet(uint8_t* type);
// An E packet numbered `seq` with `text`.
void send_error(uint16_t seq, const char* text);
// A Y packet numbered `seq` with `len` bytes of `data` (or none).
void send_ack(uint16_t seq, const uint8_t* data = nullptr, uint16_t len = 0);
// Answers the packet just read (rpack's results): S starts receiving, R
// sending, G a server command; anything else is ignored.
Served serve_packet(uint8_t type);

constexpr char kGaveUp[] = "?No answer in time: the host gave up the transfer";
constexpr char kUnexpected[] = "?Unexpected packet: the host gave up the transfer";

inline uint16_t next_seq(uint16_t n) { return static_cast<uint16_t>((n + 1) % 64); }
inline uint16_t prev_seq(uint16_t n) { return static_cast<uint16_t>((n + 63) % 64); }

// ---- serve_receive.cc ----
// Receives a batch; packet_data holds the peer's S, pkt_num its number.
Served receive_files();
// RECEIVE at the prompt: waits for the peer's S, NAKing 0 when it is late.
Served wait_for_send();

// ---- serve_send.cc ----
// Sends the files that `name` (len characters, a name or a wildcard) finds,
// after `delay` seconds. Returns kFailed at once, with `*error` set and
// nothing sent, when nothing matches or the name is refused.
Served send_files(const uint8_t* name, uint16_t len, uint16_t delay, const char** error);
// Files of the last send_files that could not be opened and were passed
// over (the group went on without them), for the transfer's record.
extern uint16_t send_skipped;
constexpr char kUnableToOpen[] = "?Unable to open file";

// ---- host_names.cc ----
// Turns the F packet's name into a free name in fcb: the base name (no
// directory part, no leading dots), shortened to 8.3 as the file services
// do, then ~1 to ~999 in place of its end while it is taken. nullptr on
// success, else the text for the E packet.
const char* choose_incoming_name();
// Prepares fcb, search_fcb and group_mode from a requested name (a name or
// a wildcard, any case) and finds its first match. nullptr on success, else
// the reason nothing is served.
const char* find_requested(const uint8_t* name, uint16_t len);
// `text` (a file or directory name) as it is safe to show on the user's
// terminal: valid UTF-8 as it is, but control bytes, DEL, the C1 controls and
// bytes that are not UTF-8 as \xNN, and a backslash as \\. Cut, at a whole
// character, to fit `size` bytes with the NUL. A name may need 4 bytes for each
// of its own.
void shown_text(const char* text, char* out, size_t size);

// ---- prompt.cc ----
// The host's life: greeting, prompt, commands and packets, until EXIT, G L
// or the end of the line. The exit status.
int run_host();
