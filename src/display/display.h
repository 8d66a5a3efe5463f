// The transfer status screen: its layout, fixed texts and the routines that
// place the cursor in its fields and print into them.
#pragma once

#include <cstdint>

// Every status word covers the previous one: all are 13 characters.
inline constexpr const char kWaiting[] = "Waiting .....";
inline constexpr const char kSending[] = "Sending .....";
inline constexpr const char kReceiving[] = "Receiving ...";
inline constexpr const char kCompleted[] = "Completed    ";
inline constexpr const char kInterrupted[] = "Interrupted  ";
inline constexpr const char kFailed[] = "Failed       ";

// Clear the whole screen (cursor home first), and put the cursor home.
void screen_clear();
void screen_home();

// Draws the screen; from then on the fields below that change with every
// packet are held and written in frames (what changed since the last one)
// until transfer_screen_end, which writes what is still held.
void transfer_screen();
void transfer_screen_end();
void reset_record_buffer();

// The held fields: the status word, the two counts, the notice.
void show_status(const char* word);
void show_packet_count(uint16_t value);
void show_retry_count(uint16_t value);

void goto_status_field();
void goto_packet_field();
void goto_retry_field();
void goto_notice_field();
void goto_file_name();   // also erases to the end of the line
void goto_error_line();
void goto_park_position();
void goto_debug_line();

void show_interrupt_ack();
void clear_interrupt_ack();
void show_nonascii_warning();
void print_decimal(uint16_t value);
// A count field's value, blank-filled to the width of the largest 16-bit
// count, so that a shorter number (after a wrap) leaves no old digits.
constexpr uint8_t kCountWidth = 5;
void print_count(uint16_t value);
// Cursor to the error line, the text, and the rest of the line erased, so
// that no tail of a longer earlier text stays.
void show_error_text(const char* text);
// Shows the E packet's text at the error line (the transfer then fails).
void show_error_packet();
// Writes bytes a peer sent (a file name, an error text) at the cursor with
// control bytes, DEL and bytes of no valid UTF-8 sequence as \xNN, so that
// they cannot act on the terminal.
void show_peer_text(const uint8_t* text, uint16_t len);
// CR LF and the received packet's text, as show_peer_text writes it.
void print_packet_text();
