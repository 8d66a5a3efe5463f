// The program's whole state: records and buffers that exist once, for the
// life of the program, reached directly by every subsystem. Nothing here is
// allocated at run time; reset_program_state() puts every field back to its
// built-in default (start-up does it once, tests between cases).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Parity codes, as SET PARITY stores them.
enum : uint8_t { kParityEven = 0, kParityMark = 1, kParityNone = 2, kParityOdd = 3, kParitySpace = 4 };

struct Settings {
  uint8_t bell;          // 1: BEL BEL at the end of every transfer
  uint8_t incomplete;    // 1 DISCARD, 0 KEEP; compared with 1
  uint8_t debug;         // 1: spack shows each packet sent
  uint8_t local_echo;    // 1: CONNECT echoes typed characters
  uint8_t parity;        // kParity*
  uint8_t aux_config[kAuxConfigSize];  // byte 4 is baud_code
  uint16_t break_port;   // serial controller command register; the line adapter sends breaks
  uint8_t file_warning;  // 1: rename an incoming file whose name exists
  uint8_t ibm_mode;      // 1: wait for the host's XON after each packet line
  uint8_t backarrow;     // 1 DELETE, 0 BACKSPACE; compared with 1
  uint8_t escape_char;   // CONNECT's escape character
};

struct LinkParams {
  uint8_t send_max_len;  // longest packet the other side accepts
  uint8_t recv_max_len;  // longest packet this side accepts (advertised)
  uint8_t recv_timeout;  // timeout this side asks the other side to use
  uint8_t send_npad;     // pad characters to send before each packet
  uint8_t recv_npad;
  uint8_t send_padchar;
  uint8_t recv_padchar;
  uint8_t send_eol;      // character sent after each packet
  uint8_t recv_eol;      // character that ends a received packet line
  uint8_t send_quote;    // control prefix put into the data this side sends
  uint8_t recv_quote;    // control prefix expected in received data
};

struct TransferState {
  uint8_t state;          // 'S' 'F' 'D' 'Z' 'B' 'C' 'A' 'R', 0 for none
  uint16_t seq;           // current packet number, 0 to 63
  uint16_t packet_count;  // shown as "Number of packets"
  uint16_t retry_count;   // shown as "Number of retries"
  uint8_t numtry;         // tries spent on the current packet
  uint8_t oldtry;         // tries spent on the previous packet
  uint8_t interrupt_flag; // 0, 'X' (skip this file) or 'Z' (skip the rest of the group)
  uint8_t group_mode;     // 0xFF when the SEND file specification held a wildcard
  // 1 once a byte of the transfer lost its bit 7 to the parity setting
  // (sent, or received from a peer that puts no parity on its bytes): the
  // file is not the one sent, and the transfer counts as failed.
  uint8_t bit7_lost;
};

// What a receiver does that differs between the program and quodle-host,
// which sets its own at the start of each transfer it receives.
struct ReceivePolicy {
  bool ends_with_ctrl_z;         // a completed file ends with one ^Z after its data
  const char* write_error_text;  // the E packet's text after a failed write; nullptr: the receiver's own
};

// The file being received.
struct IncomingFile {
  bool open;  // created and not yet closed
  ReceivePolicy policy;
};

// The file being sent, as its records are loaded into dta and encoded.
struct OutgoingFile {
  uint32_t left;          // bytes of the file not yet loaded into dta
  bool at_eof;            // the record holding the file's last byte is loaded
  bool first_record;      // no record of the file loaded yet
  uint8_t next_data_len;  // encoded data waiting in encode_buffer for the next D packet
  // The next packet's data encoded ahead, while the peer took the last one:
  // its result (an Encode) is held until the acknowledgement comes, and a
  // read that failed meanwhile is reported only then.
  bool ahead;
  uint8_t ahead_result;
  bool deferring;  // encoding ahead: a failed read is not reported yet
};

// The transfer screen's fields that change with every packet, as the
// display holds them between frames: the latest value of each and the one
// the terminal was last given.
enum : uint8_t { kStatusField, kPacketField, kRetryField, kNoticeField, kScreenFields };
struct ScreenValue {
  const char* text;  // the status word or notice; nullptr for a count
  uint16_t count;
};
struct ScreenField {
  ScreenValue latest;
  ScreenValue shown;
  bool known;     // `shown` is on the screen
  bool pending;   // `latest` came since the last frame
  uint32_t order; // when `latest` came: a frame writes in that order
};
struct HeldScreen {
  bool on;        // a transfer screen is up: its fields are held for frames
  bool waiting;   // changes are held until the console takes a frame
  uint32_t clock;
  ScreenField fields[kScreenFields];
};

// Who sets each shared global and who reads it, by folder of src/ (state/
// itself resets them all).
//
// settings: set by settings/ (SET) and server/ (quodle-host's own at its
//   start); read by link/, send/, receive/, terminal/, shell/.
// link_params: set by link/ (each Send-Init exchange) and settings/; read by
//   send/, receive/, server/.
// transfer: set by the transfers (send/, receive/, link/, host/, server/),
//   parser/ (group_mode of a wildcard) and display/ (an interrupt's state);
//   read by commands/.
// incoming: set by receive/ and server/ (its ReceivePolicy); read by both.
// outgoing: set by send/; read by server/.
extern Settings settings;
extern LinkParams link_params;
extern TransferState transfer;
extern IncomingFile incoming;
extern OutgoingFile outgoing;
// held_screen: set by display/ (the transfer screen's frames), read by it.
extern HeldScreen held_screen;
// Set by shell/ (EXIT) and host/ (BYE); read by shell/'s command loop.
extern uint8_t exit_requested;
// Set by a transfer that ended Failed or Interrupted and by a host command
// the host did not acknowledge (send/, receive/, host/); the command loop
// (shell/) takes it as the command's failure and clears it.
extern uint8_t command_failed;

// Carry the packet number and data length into spack and out of rpack: set
// and read by link/, send/, receive/, host/, server/; pkt_len read by
// display/ too.
extern uint16_t pkt_num;
extern uint16_t pkt_len;

// Buffer sizes. A packet holds at most 91 data characters; the storage
// behind them takes CHECK, EOL and an end mark (or the received NUL).
constexpr int kPacketHeaderSize = 4;    // MARK, LEN, SEQ, TYPE
constexpr int kPacketBufferSize = 98;
constexpr int kPacketDataSize = kPacketBufferSize - kPacketHeaderSize;  // 94
constexpr int kMaxPacketData = 91;
constexpr int kLineBufferSize = 97;     // MARK, LEN, 94 characters, end-of-line
constexpr int kEncodeBufferSize = 96;
constexpr int kFcbSize = 37;
constexpr int kRecordSize = 128;

// packet_buffer: filled by link/ (rpack) and framed by it (spack); its
//   packet_data written by send/, receive/, host/, server/ and commands/ (the
//   R packet's name), read by display/.
// line_buffer: link/ and server/ (the host's prompt line).
// encode_buffer: filled by send/, read by send/ and server/.
// fcb, search_fcb: set by parser/ (a file specification), commands/, send/,
//   receive/, server/; handed to the file services.
// dta: the record buffer, made the disk transfer area by shell/ and server/;
//   filled and read by the file services, send/, receive/, display/, server/.
extern uint8_t packet_buffer[kPacketBufferSize];
inline uint8_t* const packet_data = packet_buffer + kPacketHeaderSize;
extern uint8_t line_buffer[kLineBufferSize];
extern uint8_t encode_buffer[kEncodeBufferSize];
extern uint8_t fcb[kFcbSize];
extern uint8_t search_fcb[kFcbSize];
extern uint8_t dta[kRecordSize];

// Takes the entry a search of fcb has just found (its FCB in dta): fcb, which
// holds the search's position, is kept as search_fcb for the next search, and
// the found name and extension go into fcb in place of the pattern.
void adopt_found_entry();

// Cursor into dta and the unread (sending) or free (receiving) bytes in it:
// set by send/, receive/ and display/ (at a transfer's start), read by
// server/ too.
extern uint8_t* record_ptr;
extern uint16_t record_left;

inline uint8_t& baud_code() { return settings.aux_config[kAuxBaudByte]; }

void reset_program_state();
// The send-side link parameters back to their defaults, until the peer's
// Send-Init says otherwise.
void reset_send_params();
