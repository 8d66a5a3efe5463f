// The 8.3 name codec: typed, received and served names to the 11-byte form
// (8 name bytes, 3 extension bytes, blank-filled) and back, aliases of long
// names, search patterns and the upper-case fold. Pure: no state, no OS.
#pragma once

#include <cstdint>

constexpr int kNameLen = 8;
constexpr int kExtLen = 3;
constexpr int kFormLen = kNameLen + kExtLen;
// A form as text: 8 + '.' + 3, and the NUL.
constexpr int kFormTextSize = kFormLen + 2;

// 'a' to 'z' as 'A' to 'Z'; every other byte as it is.
uint8_t names_upper(uint8_t c);
// True when the two texts are equal but for the case of their letters.
bool names_equal_nocase(const char* a, const char* b);
// The form with its letters upper-cased.
void names_upper_form(const uint8_t* form, uint8_t* out);
// True when `form` (upper case) fits `pattern`: '?' fits any byte, other
// bytes fit themselves in either case.
bool names_match(const uint8_t* pattern, const uint8_t* form);

// A file specification as the user types it, one character at a time:
// "D:NAME.EXT" with '*' (the rest of its part) and '=' (one character) as
// wildcards. Letters are upper-cased; characters beyond a part's room are
// counted so that the end can refuse them.
struct TypedName {
  uint8_t* drive;  // 0 the default, 1 = A
  uint8_t* form;   // kFormLen bytes
  uint8_t name_count;
  uint8_t ext_count;
  bool dot;
  bool wild;       // a wildcard was typed
};
// Starts a typed name into `drive` and `form` (cleared to 0 and blanks).
void typed_name_start(TypedName* t, uint8_t* drive, uint8_t* form);
// Adds one character; false when it makes the typed name illegal.
bool typed_name_add(TypedName* t, uint8_t c);
// False when the typed name cannot end here (no name, a part too long).
bool typed_name_end(const TypedName* t);

// True for a byte that separates directories in a peer's name: '/', '\\' or ':'.
bool names_separator(uint8_t c);
// The base name of a received name (`len` bytes) as text: what follows its
// last directory separator, without leading dots, up to a NUL in the data,
// into `out` (len + 1 bytes with the NUL). Returns its length.
uint16_t names_base_name(const uint8_t* text, uint16_t len, char* out);

// The form of a received name (`len` bytes): the bytes up to the first dot
// into the name, the rest into the extension, each cut to its room. Returns
// how many bytes went into the name.
int names_received(const uint8_t* text, uint16_t len, uint8_t* form);
// How much of a received name (`len` bytes) the transfer screen shows: the
// whole name part, then the dot and at most three bytes of the extension.
uint16_t names_received_shown(const uint8_t* text, uint16_t len);

// The form of a directory entry's name when it fits 8.3 as it stands (1 to
// 8 name characters, at most one dot followed by 1 to 3, no blank or
// control character), upper case; false when it does not.
bool names_from_host(const char* host, uint8_t* form);
// The 8.3 alias of a long name: the part before the last dot cut to 8
// characters, the part after it to 3, upper case, blanks and dots dropped,
// characters other than letters, digits and !#$%&'()-@^_{}~ as '_'. False
// for a hidden name (a leading dot) and when no name part remains.
bool names_alias(const char* host, uint8_t* form);
// The directory entry name a form stands for: trailing blanks dropped, '/',
// control bytes (NUL among them) and DEL as '_', "NAME.EXT" or "NAME" into `out` (kFormTextSize bytes).
// False for a blank name, "." and "..", which would leave the directory.
bool names_host_text(const uint8_t* form, char* out);
// The name as it goes into an F packet: the printable characters of the
// name part, '.', those of the extension. Returns the length (no NUL).
uint8_t names_sent_text(const uint8_t* form, uint8_t* out);
// The search pattern of a requested name when it fits 8.3 or holds a
// wildcard: upper case, '*' filling the rest of its part with '?'. False
// for a name that does not fit (then looked for by its alias).
bool names_pattern(const char* text, uint8_t* form);
// `number` as "~N" over the end of the name part of `base` (whose first
// `base_len` bytes are the name), keeping as much of the name as still
// fits in 8 characters; the extension is kept.
void names_numbered(const uint8_t* base, int base_len, int number, uint8_t* form);

// A text from a peer or a directory as it may be shown on a terminal, one
// piece at a time: a printable ASCII byte as it is (a backslash as "\\"), a
// valid UTF-8 sequence other than a C1 control as it is, and any other byte
// (a control byte, DEL, a byte of no valid sequence) as "\xNN", so that no
// text can move the cursor, clear the screen or set the window title.
// Takes the piece from the `len` bytes at `text` (len > 0) into `out` with
// a NUL; returns how many bytes of `text` it stands for.
constexpr int kShownPieceSize = 5;
int names_shown_piece(const uint8_t* text, uint32_t len, char* out);
