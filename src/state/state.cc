/*
 * Holds the one copy of the state that the subsystems share and puts it back to its starting
 * values. Start-up calls reset_program_state() before anything else, and each later transfer or
 * command works directly on these globals. Between transfers, reset_send_params() restores only
 * the sending half of the link parameters.
 */
#include "state/state.h"

#include <cstring>

// All zero until reset_program_state() runs, which is not the default setup: parity 0, for
// example, means even, not none.
Settings settings;
LinkParams link_params;
TransferState transfer;
// The program's receiver ends each file with one ^Z and names its own write failure.
constexpr ReceivePolicy kProgramReceivePolicy = {true, nullptr};
IncomingFile incoming = {false, kProgramReceivePolicy};
OutgoingFile outgoing;
HeldScreen held_screen;
uint8_t exit_requested;
uint8_t command_failed;
uint16_t pkt_num;
uint16_t pkt_len;

uint8_t packet_buffer[kPacketBufferSize];
uint8_t line_buffer[kLineBufferSize];
uint8_t encode_buffer[kEncodeBufferSize];
uint8_t fcb[kFcbSize];
uint8_t search_fcb[kFcbSize];
uint8_t dta[kRecordSize];
uint8_t* record_ptr = dta;
uint16_t record_left = kRecordSize;

void adopt_found_entry() {
  memcpy(search_fcb, fcb, kFcbSize);
  // Must follow the copy above, since it overwrites the pattern that the next search needs. Only
  // the name and extension change; the drive byte before them stays.
  memcpy(fcb + kFcbName, dta + kFcbName, kFcbCurBlock - kFcbName);
}

namespace {

// The settings at the start, as STATUS first shows them.
constexpr Settings kDefaultSettings = {
    .bell = 1, .incomplete = 1, .debug = 0, .local_echo = 0, .parity = kParityNone,
    .aux_config = {}, .break_port = 0x00EF, .file_warning = 1, .ibm_mode = 0, .backarrow = 1,
    .escape_char = 0x1C,
};

// The link parameters before any Send-Init.
constexpr LinkParams kDefaultLinkParams = {
    .send_max_len = 32, .recv_max_len = 94, .recv_timeout = 5, .send_npad = 0, .recv_npad = 0,
    .send_padchar = 0, .recv_padchar = 0, .send_eol = 0x0D, .recv_eol = 0x0D, .send_quote = '#',
    .recv_quote = '#',
};

}  // namespace

void reset_program_state() {
  settings = kDefaultSettings;
  link_params = kDefaultLinkParams;

  transfer = TransferState{};
  // Also drops any policy that a host transfer set.
  incoming = IncomingFile{false, kProgramReceivePolicy};
  outgoing = OutgoingFile{};
  held_screen = HeldScreen{};
  exit_requested = 0;
  command_failed = 0;
  pkt_num = 0;
  pkt_len = 0;

  memset(packet_buffer, 0, sizeof packet_buffer);
  memset(line_buffer, 0, sizeof line_buffer);
  memset(encode_buffer, 0, sizeof encode_buffer);
  memset(fcb, 0, sizeof fcb);
  memset(search_fcb, 0, sizeof search_fcb);
  memset(dta, 0, sizeof dta);
  // Pointer and count go back together: the cursor at the start of dta, with all 128 bytes left.
  record_ptr = dta;
  record_left = kRecordSize;
}

// The receive-side fields keep their values: if a peer had raised send_max_len to 94, it returns
// to 32, while recv_max_len is untouched.
void reset_send_params() {
  const LinkParams& d = kDefaultLinkParams;
  link_params.send_max_len = d.send_max_len;
  link_params.send_npad = d.send_npad;
  link_params.send_padchar = d.send_padchar;
  link_params.send_eol = d.send_eol;
  link_params.send_quote = d.send_quote;
}
