#include "state/state.h"

#include <cstring>

Settings settings;
LinkParams link_params;
TransferState transfer;
// The program's receiver ends each file with one ^Z and names its own write failure.
constexpr ReceivePolicy kProgramReceivePolicy = {true, nullptr};
IncomingFile incoming = {false, kProgramReceivePolicy};
OutgoingFile outgoing;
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

void reset_program_state() {
  settings = Settings{};
  settings.bell = 1;
  settings.incomplete = 1;
  settings.debug = 0;
  settings.local_echo = 0;
  settings.parity = kParityNone;
  settings.break_port = 0x00EF;
  settings.file_warning = 1;
  settings.ibm_mode = 0;
  settings.backarrow = 1;
  settings.escape_char = 0x1C;

  reset_send_params();
  link_params.recv_max_len = 94;
  link_params.recv_timeout = 5;
  link_params.recv_npad = 0;
  link_params.recv_padchar = 0;
  link_params.recv_eol = 0x0D;
  link_params.recv_quote = '#';

  transfer = TransferState{};
  incoming = IncomingFile{false, kProgramReceivePolicy};
  outgoing = OutgoingFile{};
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
  record_ptr = dta;
  record_left = kRecordSize;
}

void reset_send_params() {
  link_params.send_max_len = 32;
  link_params.send_npad = 0;
  link_params.send_padchar = 0;
  link_params.send_eol = 0x0D;
  link_params.send_quote = '#';
}
