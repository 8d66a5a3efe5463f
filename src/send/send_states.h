// The send state machine: one handler per state, each one pass of the
// SEND driver loop (send one packet, wait for one reply, move on or not).
#pragma once

void send_init_state();   // S: exchange Send-Init parameters, open the first file
void send_file_state();   // F: announce the file by name
void send_data_state();   // D: one packet of file data
void send_eof_state();    // Z: end of file, then the next file of a group
void send_break_state();  // B: end of transmission
