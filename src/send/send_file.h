// The sender's file side: opening each file, loading its 128-byte records,
// encoding its bytes into the data of D packets, and finding the next file
// of a wildcard group.
#pragma once

#include <cstdint>

enum class Load : uint8_t { kLoaded, kEnd, kFailed };
enum class Encode : uint8_t { kData, kEnd, kFailed };
enum class NextFile : uint8_t { kOpened, kNone, kFailed };

// Opens the file named in fcb for reading from its start. False after the
// failure has been reported (see abandon_send_file).
bool open_send_file();
// The same without the report: false when the file cannot be opened.
bool open_file_for_sending();
// Starts the open file's data at its first record, as its F packet goes out.
void rewind_send_file();
// Loads the next record into dta. kFailed (reported) when the file gives
// fewer bytes than its size promised.
Load read_next_record();
// Encodes the next packet's data into encode_buffer (next_data_len bytes,
// possibly 0), or reports the end of the file, or a failed read (reported).
Encode encode_file_data();
// Encodes the next packet's data now, right after the last went out, and
// holds the result (a failed read unreported) for take_encoded.
void encode_ahead();
// The data encoded ahead, reporting a failed read now; encode_file_data's
// result when nothing was encoded ahead.
Encode take_encoded();
// Opens the next file of a wildcard group. kNone when the group is over, is
// interrupted, or the send was of a single file; kFailed (reported) when the
// file found cannot be opened.
NextFile next_group_file();
// Puts the next name of a wildcard group into fcb (search_fcb advanced),
// unopened; false when the group is over, is interrupted, or the send was
// of a single file.
bool find_next_group_file();

// The file-name text of an F packet from fcb: name, '.', extension, without
// blanks or bytes from 0x80 up; the '.' is there even for a blank
// extension. Returns its length (at most 12).
uint8_t fcb_name_text(uint8_t* out);

// Ends the transfer over a file that cannot be sent right: the text at the
// error line and in an E packet to the receiver, the file closed, state 'A'.
void abandon_send_file(const char* text);
