// The host's packet exchange, beneath its transfers and its dispatcher: the
// timer's length, reading a packet, acknowledging, asking again, sending an
// error, and sending one packet until it is acknowledged.
#pragma once

#include <cstdint>

// How serving a packet (or a command) ended.
enum class Served : uint8_t {
  kDone,     // the transfer or command ran to its end
  kFailed,   // the transfer was given up; the peer has been told, if it can be
  kIgnored,  // a packet that starts nothing here (a stray reply)
  kFinish,   // G F: back to the prompt
  kLogout,   // G L: the host ends
  kGone,     // the line closed
  kNext,     // a new request came in place of the last acknowledgement;
             // the transfer is over and the request waits in packet_data,
             // its type in server_transfer.next_request
};

struct ServerConfig {
  const char* dir;   // as the greeting shows it
  uint16_t timeout;  // --timeout; 0: the peer's Send-Init decides
  uint16_t tries;    // misses in a row before a transfer is given up
};
extern ServerConfig server_config;

constexpr uint16_t kDefaultTimeout = 5;
// The B that ended the last batch received, answered again when it comes
// again: the peer did not get its acknowledgement.
struct LastEnd {
  bool received;  // the last transfer was a batch received to its B
  uint16_t seq;   // that B's number
};
// What the server keeps of the current and the last transfer.
struct ServerTransfer {
  uint16_t timeout;       // seconds the timer gives each packet of the current transfer
  LastEnd last_end;
  uint8_t next_request;   // a request that came in place of the final B's acknowledgement
  uint16_t send_skipped;  // files of the last send_files passed over: they could not be opened
};
extern ServerTransfer server_transfer;

constexpr char kGaveUp[] = "?No answer in time: the host gave up the transfer";
constexpr char kUnexpected[] = "?Unexpected packet: the host gave up the transfer";

// A new transfer: the send-side link parameters back to their defaults and
// the timer at 5 s (or --timeout) until the peer's Send-Init is known.
void start_transfer();
// The timeout the peer's Send-Init data asks for (0 counts as 5 s), unless
// --timeout was given.
void take_peer_timeout(const uint8_t* data, uint16_t len);
// Reads one packet within the timer armed last; false for a damaged packet
// and when the timer ran out or the line closed.
bool server_read_packet(uint8_t* type);
// An E packet numbered `seq` with `text`.
void server_send_error(uint16_t seq, const char* text);
// A Y packet numbered `seq` with `len` bytes of `data` (or none).
void server_send_ack(uint16_t seq, const uint8_t* data = nullptr, uint16_t len = 0);
// An N packet numbered `seq`, counted as a resend.
void server_send_nak(uint16_t seq);
// The text of the E packet just read, for a transfer's record.
const char* server_peer_error();
// Why the line is gone, for a transfer's record: it closed, or the idle
// limit gave it up.
const char* line_gone_reason();

// Sends the packet numbered transfer.seq and waits for its acknowledgement,
// again at once after a NAK for it or a damaged reply, again after the timer
// ran out; a stale reply to an earlier packet is waited past. True with the
// reply's data in packet_data and pkt_len. False with *end set when the
// transfer is over: kFailed after the peer's E or when the host gave up (the
// peer has had its E packet), kGone with the line, kNext for a new request in
// place of the final B's acknowledgement. *why is then the text for the
// transfer's record (nullptr for kNext).
bool server_exchange(uint8_t type, const uint8_t* data, uint16_t len, Served* end, const char** why);
