// z100.h — the Z-100 console's escape set drawn on an ANSI terminal.
//
// The host's bytes are interpreted as the Z-100 console does (a 24 x 80
// screen plus a 25th line that never scrolls) and rendered as ANSI bytes for
// an xterm-like terminal of at least 25 rows. The interpreter keeps a model
// of the cursor, so every move it renders is an absolute one and the model and
// the terminal stay in step: z100_enter clears the screen and homes the
// cursor for that reason, so everything written after it (the CONNECT banner
// included) must go through z100_feed. No operating system here.
#pragma once

#include <cstddef>
#include <cstdint>

// The host's screen: 24 rows that scroll, then the 25th line.
constexpr uint8_t kZ100Rows = 24;
constexpr uint8_t kZ100Columns = 80;
constexpr uint8_t kZ100StatusRow = kZ100Rows;  // 0-based row of the 25th line

// Longest rendering of one byte, and of z100_enter / z100_leave: the erase
// to the end of the screen (erase line, move, delete lines, move back) is
// about 24 bytes, the reset about 40.
constexpr size_t kZ100RenderMax = 64;

// An answer waiting for the host: ESC Y r c.
constexpr size_t kZ100ReplyMax = 4;

struct Z100Console {
  uint8_t state;       // which byte of a sequence comes next (z100.cc's kSt*)
  uint8_t param;       // the first parameter byte of ESC Y / ESC m, once seen
  uint8_t row;         // the cursor, 0-based; kZ100StatusRow is the 25th line
  uint8_t column;      // 0 .. kZ100Columns - 1
  uint8_t saved_row;   // ESC j / ESC k
  uint8_t saved_column;
  bool graphics;       // ESC F: letters draw the graphics characters
  bool term_graphics;  // the terminal's G0 is the line-drawing set (switched lazily)
  bool wrap;           // ESC v: immediate wrap at the end of a line
  bool insert;         // ESC @: insert mode
  bool reverse;        // ESC p
  bool cursor_off;     // ESC x 5
  bool status_line;    // ESC x 1: the 25th line enabled
  bool lf_on_cr;       // ESC x 8: CR also moves down
  bool cr_on_lf;       // ESC x 9: LF also returns to column 0
  uint8_t reply[kZ100ReplyMax];
  uint8_t reply_count;
};

// The console as at power-on (ESC z does the same): cursor home, modes off.
void z100_reset(Z100Console* z);

// Renders one host byte: writes the ANSI bytes for it into out (at most
// kZ100RenderMax) and gives their count. Bit 7 is ignored; control bytes
// other than BEL, BS, HT, LF and CR draw nothing; a sequence may be split
// across any number of calls.
size_t z100_feed(Z100Console* z, uint8_t c, char* out);

// A second writer's place in its own sequences (the program's text during
// CONNECT): it draws on the same screen as the host, so the cursor stays
// known, but a sequence the host left unfinished never takes its bytes.
struct Z100Parse {
  uint8_t state;
  uint8_t param;
};
// The place of a writer that has written nothing yet.
inline constexpr Z100Parse kZ100ParseStart = {0, 0};
// z100_feed for that writer: its bytes parsed from *parse, drawn on z.
size_t z100_feed_as(Z100Console* z, Z100Parse* parse, uint8_t c, char* out);

// What the console answers to the host (ESC n: cursor position report as
// ESC Y r c), taken once: count of bytes into out (at most size).
size_t z100_take_reply(Z100Console* z, uint8_t* out, size_t size);

// The ANSI bytes that put the user's terminal back as it was before CONNECT:
// scroll region, attributes, character set, insert mode off, cursor visible,
// wrap on; the rows below the cursor erased, the cursor where the host left
// it. Count into out (kZ100RenderMax).
size_t z100_leave(Z100Console* z, char* out);

// Resets the console and gives the bytes that start it on the terminal
// (attributes off, wrap off, scroll region 1-24, screen cleared, cursor
// home) when CONNECT begins in Z-100 mode. Count into out (kZ100RenderMax).
size_t z100_enter(Z100Console* z, char* out);

// The user's keys as the Z-100 keyboard sends them: one read's worth of key
// bytes in, the bytes to send out. Arrow keys (CSI and SS3 forms: ESC [ A,
// ESC O A ...), Home (ESC [ H, ESC [ 1 ~, ESC O H), F1-F10 (ESC O P..S,
// ESC [ 11~ .. ESC [ 21~) become the Z-100's own keys (ESC A .. ESC D, ESC H,
// ESC S .. ESC W, ESC P .. ESC R, ESC O I, ESC J); every other byte passes
// unchanged. A key's sequence arrives within one read. No mapping is longer
// than its key, so size >= n always holds the result; a smaller out ends the
// result at the last whole key that fits.
size_t z100_map_keys(const uint8_t* in, size_t n, uint8_t* out, size_t size);
