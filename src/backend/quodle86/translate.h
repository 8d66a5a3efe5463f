// What the console backend writes to a modern ANSI terminal: the program's
// output with its Z-100 console sequences rendered as ANSI ones, and the
// echo of a key. No operating system here, so both are tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest rendering of one byte: CSI r;c H with three-digit numbers (10),
// or a held-back ESC and the byte after it.
constexpr size_t kRenderMax = 16;

// The output translator's state between bytes, so that a sequence may be
// split across any number of writes.
struct ConsoleTranslator {
  uint8_t state;  // kTrNormal, kTrEscape, kTrCursorRow, kTrCursorColumn
  uint8_t row;    // the row byte of ESC Y r c, once seen
};

enum : uint8_t { kTrNormal = 0, kTrEscape = 1, kTrCursorRow = 2, kTrCursorColumn = 3 };

void translator_reset(ConsoleTranslator* t);

// Renders one byte of program output into `out` (kRenderMax bytes) and
// gives the number of bytes stored. ESC Y r c becomes CSI row;col H (both
// 1-based), ESC K / ESC H / ESC J become CSI K / CSI H / CSI J; every other
// byte and every other ESC sequence passes unchanged. CAN (0x18) passes too
// and drops a sequence still unfinished, as ANSI terminals do.
size_t translate_byte(ConsoleTranslator* t, uint8_t c, char* out);

// The echo of a typed key, as plain output bytes (no ESC among them), into
// `out` (kRenderMax bytes); gives the count. Every key that stays in the
// command line takes exactly one column, so the parser's BS-blank-BS rub-outs
// leave the typed line as it is: printable keys echo as themselves, BS as
// BS, CR and LF as themselves, ^U and ^L as nothing (the parser redraws),
// and every other key (ESC, DEL, TAB, control and 8-bit keys) as one blank.
size_t render_key_echo(uint8_t key, char* out);
