#include "backend/quodle86/z100.h"

#include "backend/quodle86/ansi.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kLastRow = kZ100Rows - 1;  // the bottom row that scrolls
constexpr uint8_t kLastColumn = kZ100Columns - 1;

// Which byte of a sequence comes next.
enum : uint8_t {
  kStNormal = 0,
  kStEscape,
  kStCursorRow,     // ESC Y: the row byte
  kStCursorColumn,  // ESC Y r: the column byte
  kStModeSet,       // ESC x: the mode
  kStModeReset,     // ESC y: the mode
  kStColourFore,    // ESC m: the foreground
  kStColourBack,    // ESC m f: the background
  kStParameter,     // ESC r: one byte, consumed
};

// The console's graphics characters as ANSI line-drawing ones: the pairs of
// the z100 terminfo entry's acsc, the Z-100's character first.
struct GlyphPair {
  uint8_t z100;
  uint8_t ansi;
};
constexpr GlyphPair kGlyphs[] = {
    {'h', '+'}, {'k', '.'}, {'i', 'a'}, {'g', 'g'}, {'d', 'j'}, {'c', 'k'},
    {'f', 'l'}, {'e', 'm'}, {'b', 'n'}, {'z', 'o'}, {'a', 'q'}, {'{', 's'},
    {'v', 't'}, {'t', 'u'}, {'u', 'v'}, {'s', 'w'}, {'`', 'x'}, {'^', '~'},
};

uint8_t glyph_for(uint8_t c) {
  for (const GlyphPair& g : kGlyphs)
    if (g.z100 == c) return g.ansi;
  return 0;
}

// Appends to the caller's buffer of kZ100RenderMax bytes.
struct Out {
  char* p;
  size_t n;
  void byte(uint8_t b) { p[n++] = static_cast<char>(b); }
  void text(const char* s) {
    while (*s) p[n++] = *s++;
  }
  void number(unsigned v) { n += ansi_decimal(v, p + n); }
  // CSI v final
  void csi(unsigned v, char final) {
    text("\x1b[");
    number(v);
    byte(static_cast<uint8_t>(final));
  }
  // CSI row;column H for a 0-based position
  void cursor(uint8_t row, uint8_t column) { n += ansi_cursor(row, column, p + n); }
};

void move_to(Z100Console* z, uint8_t row, uint8_t column, Out* o) {
  z->row = row;
  z->column = column;
  o->cursor(row, column);
}

// LF: down one row; on the last row that scrolls, the terminal scrolls rows
// 1-24 (its scroll region); on the 25th line nothing happens.
void line_feed(Z100Console* z, Out* o) {
  if (z->row == kZ100StatusRow) return;
  if (z->row < kLastRow) z->row++;
  o->byte('\n');
}

void carriage_return(Z100Console* z, Out* o) {
  z->column = 0;
  o->byte('\r');
}

// A printable character: drawn, then the cursor advances. The terminal runs
// without its own wrap, so that the wrap happens at once, as on the console.
void put_char(Z100Console* z, uint8_t c, Out* o) {
  uint8_t glyph = z->graphics ? glyph_for(c) : 0;
  if (glyph && !z->term_graphics) {
    o->text("\x1b(0");
    z->term_graphics = true;
  } else if (!glyph && z->term_graphics) {
    o->text("\x1b(B");
    z->term_graphics = false;
  }
  o->byte(glyph ? glyph : c);
  if (z->column < kLastColumn) {
    z->column++;
  } else if (z->wrap) {
    carriage_return(z, o);
    line_feed(z, o);
  }
}

void control_byte(Z100Console* z, uint8_t c, Out* o) {
  switch (c) {
    case 0x07:  // BEL
      o->byte(c);
      break;
    case 0x08:  // BS
      if (z->column > 0) z->column--;
      o->byte(c);
      break;
    case 0x09: {  // HT: the next multiple of 8, at most the last column
      unsigned next = (z->column | 7u) + 1u;
      move_to(z, z->row, next > kLastColumn ? kLastColumn : static_cast<uint8_t>(next), o);
      break;
    }
    case '\n':
      line_feed(z, o);
      if (z->cr_on_lf) carriage_return(z, o);
      break;
    case '\r':
      carriage_return(z, o);
      if (z->lf_on_cr) line_feed(z, o);
      break;
    case kEsc:
      z->state = kStEscape;
      break;
    default:  // the other control bytes draw nothing
      break;
  }
}

// The power-on state drawn: attributes, character set, insert mode, wrap off,
// cursor on, scroll region 1-24, all 25 rows blank, cursor home.
void power_on(Z100Console* z, Out* o) {
  z100_reset(z);
  o->text("\x1b[0m\x1b(B\x1b[4l\x1b[?7l\x1b[?25h\x1b[1;24r\x1b[H\x1b[2J");
}

// ESC J: from the cursor to the end of row 24; the 25th line is its own.
void erase_to_end(Z100Console* z, Out* o) {
  o->text("\x1b[K");
  if (z->row >= kLastRow) return;
  o->cursor(z->row + 1, 0);
  o->csi(kLastRow - z->row, 'M');  // deleting the rest of the region blanks it
  o->cursor(z->row, z->column);
}

// ESC L / ESC M: within rows 1-24; on the 25th line they blank it. The
// cursor goes to the start of its line.
void insert_delete_line(Z100Console* z, char final, Out* o) {
  if (z->row == kZ100StatusRow)
    o->text("\x1b[2K");
  else
    o->csi(1, final);
  carriage_return(z, o);
}

void set_mode(Z100Console* z, uint8_t mode, bool on, Out* o) {
  switch (mode) {
    case '1':  // the 25th line; switched off it is blanked
      z->status_line = on;
      if (!on) {
        o->cursor(kZ100StatusRow, 0);
        o->text("\x1b[2K");
        o->cursor(z->row, z->column);
      }
      break;
    case '5':
      z->cursor_off = on;
      o->text(on ? "\x1b[?25l" : "\x1b[?25h");
      break;
    case '8':
      z->lf_on_cr = on;
      break;
    case '9':
      z->cr_on_lf = on;
      break;
    default:  // the cursor's shape, the keypad and the rest: nothing to draw
      break;
  }
}

// ESC m f b: only white on black, the console's normal, has a certain
// meaning on the terminal (its default colours).
void set_colours(uint8_t fore, uint8_t back, Out* o) {
  if (fore == '7' && back == '0') o->text("\x1b[39;49m");
}

// ESC Y r c: a row out of range leaves the row, a column past the end goes
// to the last column.
void cursor_address(Z100Console* z, uint8_t r, uint8_t c, Out* o) {
  uint8_t row = r >= 32 && r - 32 <= kZ100StatusRow ? static_cast<uint8_t>(r - 32) : z->row;
  uint8_t column = c < 32 ? z->column : c - 32 > kLastColumn ? kLastColumn : static_cast<uint8_t>(c - 32);
  move_to(z, row, column, o);
}

void report_cursor(Z100Console* z) {
  z->reply[0] = kEsc;
  z->reply[1] = 'Y';
  z->reply[2] = static_cast<uint8_t>(z->row + 32);
  z->reply[3] = static_cast<uint8_t>(z->column + 32);
  z->reply_count = 4;
}

void cursor_motion(Z100Console* z, uint8_t c, Out* o) {
  bool on_status = z->row == kZ100StatusRow;
  switch (c) {
    case 'A':
      if (z->row > 0 && !on_status) move_to(z, z->row - 1, z->column, o);
      break;
    case 'B':
      if (z->row < kLastRow) move_to(z, z->row + 1, z->column, o);
      break;
    case 'C':
      if (z->column < kLastColumn) move_to(z, z->row, z->column + 1, o);
      break;
    case 'D':
      if (z->column > 0) move_to(z, z->row, z->column - 1, o);
      break;
    case 'H':
      move_to(z, 0, 0, o);
      break;
    case 'I':  // reverse index: up, or at the top the rows scroll down
      if (on_status) break;
      if (z->row > 0) z->row--;
      o->text("\x1bM");
      break;
    case 'j':
      z->saved_row = z->row;
      z->saved_column = z->column;
      break;
    case 'k':
      move_to(z, z->saved_row, z->saved_column, o);
      break;
    default:
      break;
  }
}

void erase(Z100Console* z, uint8_t c, Out* o) {
  bool on_status = z->row == kZ100StatusRow;
  switch (c) {
    case 'E':  // clear rows 1-24 and home
      move_to(z, 0, 0, o);
      o->csi(kZ100Rows, 'M');
      break;
    case 'J':
      erase_to_end(z, o);
      break;
    case 'K':
      o->text("\x1b[K");
      break;
    case 'b':  // to the start of the screen, the cursor's place included
      o->text(on_status ? "\x1b[1K" : "\x1b[1J");
      break;
    case 'l':
      o->text("\x1b[2K");
      break;
    case 'o':
      o->text("\x1b[1K");
      break;
    default:
      break;
  }
}

// The byte after ESC.
void escape_byte(Z100Console* z, uint8_t c, Out* o) {
  z->state = kStNormal;
  switch (c) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'I': case 'j': case 'k':
      cursor_motion(z, c, o);
      break;
    case 'E': case 'J': case 'K': case 'b': case 'l': case 'o':
      erase(z, c, o);
      break;
    case 'L':
    case 'M':
      insert_delete_line(z, static_cast<char>(c), o);
      break;
    case 'N':
      o->text("\x1b[P");
      break;
    case '@':
    case 'O':
      z->insert = c == '@';
      o->text(z->insert ? "\x1b[4h" : "\x1b[4l");
      break;
    case 'p':
    case 'q':
      z->reverse = c == 'p';
      o->text(z->reverse ? "\x1b[7m" : "\x1b[27m");
      break;
    case 'F':  // the terminal's character set follows lazily, per character
    case 'G':
      z->graphics = c == 'F';
      break;
    case 'v':
    case 'w':
      z->wrap = c == 'v';
      break;
    case 'Y': z->state = kStCursorRow; break;
    case 'x': z->state = kStModeSet; break;
    case 'y': z->state = kStModeReset; break;
    case 'm': z->state = kStColourFore; break;
    case 'r': z->state = kStParameter; break;  // the line speed: consumed
    case kEsc: z->state = kStEscape; break;
    case 'n':
      report_cursor(z);
      break;
    case 'z':
      power_on(z, o);
      break;
    default:  // every other pair is consumed
      break;
  }
}

}  // namespace

void z100_reset(Z100Console* z) {
  *z = Z100Console{};
  z->state = kStNormal;
}

size_t z100_feed_as(Z100Console* z, Z100Parse* parse, uint8_t c, char* out) {
  const Z100Parse host = {z->state, z->param};
  z->state = parse->state;
  z->param = parse->param;
  const size_t n = z100_feed(z, c, out);
  *parse = {z->state, z->param};
  z->state = host.state;
  z->param = host.param;
  return n;
}

size_t z100_feed(Z100Console* z, uint8_t c, char* out) {
  Out o{out, 0};
  c &= 0x7F;
  if (c == kCan && z->state != kStNormal) {  // abandons an unfinished sequence
    z->state = kStNormal;
    return 0;
  }
  switch (z->state) {
    case kStNormal:
      if (c >= 0x20 && c < 0x7F)
        put_char(z, c, &o);
      else
        control_byte(z, c, &o);
      break;
    case kStEscape:
      escape_byte(z, c, &o);
      break;
    case kStCursorRow:
    case kStColourFore:  // the first of two parameter bytes, kept for the second
      z->param = c;
      z->state = z->state == kStCursorRow ? kStCursorColumn : kStColourBack;
      break;
    case kStCursorColumn:
      z->state = kStNormal;
      cursor_address(z, z->param, c, &o);
      break;
    case kStModeSet:
    case kStModeReset:
      set_mode(z, c, z->state == kStModeSet, &o);
      z->state = kStNormal;
      break;
    case kStColourBack:
      z->state = kStNormal;
      set_colours(z->param, c, &o);
      break;
    default:  // kStParameter
      z->state = kStNormal;
      break;
  }
  return o.n;
}

size_t z100_take_reply(Z100Console* z, uint8_t* out, size_t size) {
  size_t n = z->reply_count < size ? z->reply_count : size;
  for (size_t i = 0; i < n; i++) out[i] = z->reply[i];
  z->reply_count = 0;
  return n;
}

size_t z100_leave(Z100Console* z, char* out) {
  Out o{out, 0};
  o.text("\x1b[r");  // the whole screen scrolls again; this homes the cursor
  o.text("\x1b[0m\x1b(B\x1b[4l\x1b[?25h\x1b[?7h");
  // The rows below the cursor are erased (plainly, the attributes being off):
  // the program's own lines that follow land on clean rows.
  if (z->row < kZ100StatusRow) {
    o.cursor(static_cast<uint8_t>(z->row + 1), 0);
    o.text("\x1b[J");
  }
  o.cursor(z->row, z->column);
  z->term_graphics = false;
  return o.n;
}

size_t z100_enter(Z100Console* z, char* out) {
  Out o{out, 0};
  power_on(z, &o);
  return o.n;
}

namespace {

// A key of the user's terminal and what the Z-100 keyboard sends for it.
struct KeyMap {
  const char* from;
  const char* to;
};
constexpr KeyMap kKeys[] = {
    {"\x1b[A", "\x1b" "A"}, {"\x1bOA", "\x1b" "A"}, {"\x1b[B", "\x1b" "B"}, {"\x1bOB", "\x1b" "B"},
    {"\x1b[C", "\x1b" "C"}, {"\x1bOC", "\x1b" "C"}, {"\x1b[D", "\x1b" "D"}, {"\x1bOD", "\x1b" "D"},
    {"\x1b[H", "\x1bH"},    {"\x1bOH", "\x1bH"},    {"\x1b[1~", "\x1bH"},   {"\x1b[7~", "\x1bH"},
    {"\x1bOP", "\x1bS"},    {"\x1b[11~", "\x1bS"},  {"\x1b[[A", "\x1bS"},   // F1
    {"\x1bOQ", "\x1bT"},    {"\x1b[12~", "\x1bT"},  {"\x1b[[B", "\x1bT"},   // F2
    {"\x1bOR", "\x1bU"},    {"\x1b[13~", "\x1bU"},  {"\x1b[[C", "\x1bU"},   // F3
    {"\x1bOS", "\x1bV"},    {"\x1b[14~", "\x1bV"},  {"\x1b[[D", "\x1bV"},   // F4
    {"\x1b[15~", "\x1bW"},  {"\x1b[[E", "\x1bW"},                           // F5
    {"\x1b[17~", "\x1bP"},  {"\x1b[18~", "\x1bQ"},  {"\x1b[19~", "\x1bR"},  // F6-F8
    {"\x1b[20~", "\x1bOI"}, {"\x1b[21~", "\x1bJ"},                          // F9, F10
};

size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// The key whose sequence starts in[0..n), or null.
const KeyMap* key_at(const uint8_t* in, size_t n) {
  for (const KeyMap& k : kKeys) {
    size_t len = length(k.from);
    if (len > n) continue;
    size_t i = 0;
    while (i < len && in[i] == static_cast<uint8_t>(k.from[i])) i++;
    if (i == len) return &k;
  }
  return nullptr;
}

}  // namespace

size_t z100_map_keys(const uint8_t* in, size_t n, uint8_t* out, size_t size) {
  size_t i = 0;
  size_t m = 0;
  while (i < n) {
    const KeyMap* k = in[i] == kEsc ? key_at(in + i, n - i) : nullptr;
    if (!k) {
      if (m + 1 > size) break;
      out[m++] = in[i++];
      continue;
    }
    size_t len = length(k->to);
    if (m + len > size) break;
    for (size_t j = 0; j < len; j++) out[m++] = static_cast<uint8_t>(k->to[j]);
    i += length(k->from);
  }
  return m;
}
