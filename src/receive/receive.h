// The receiver: the RECEIVE command and its state machine (states R, F, D),
// creation of incoming files, and decoding of received data into records.
#pragma once
#include <cstdint>

// The transfer itself: when name_len is not 0, the first name_len bytes of
// packet_data go out first in an R packet; then the receive states run to
// their end and the outcome is shown.
void receive_transfer(uint16_t name_len);

// One turn of state R, F or D: read at most one packet, answer it, set state.
void receive_init_state();
void receive_file_state();
void receive_data_state();

// Shared tails of the state handlers: an N packet with number seq (the
// transfer fails when it cannot be sent), and the failed state itself.
void send_nak();
void abort_transfer();

// Turns the F packet's name into fcb, renames it on a collision when
// FILE-WARNING is on, and creates the file empty and open.
bool create_incoming_file();

// Decodes `length` characters of packet_data into the record buffer,
// writing each full record before the next byte; false when a write failed.
bool decode_to_file(uint16_t length);
// Writes dta as the file's next record; on failure gives the file up.
bool write_record();
// After a failed write: close, delete under DISCARD, tell the sender (with
// the text of incoming.policy).
void discard_incomplete();
// The Z packet with the expected number: delete the file or end it with ^Z.
bool end_incoming_file();

// A transfer that failed while the file was open: close it, and delete it
// under DISCARD; under KEEP it keeps the bytes still in the record buffer
// too. Nothing is sent to the host.
void release_incoming_file();
