#include "backend/quodle86/translate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders `input` split into pieces of `piece` bytes (0: all at once); the
// translator's state carries across the pieces as it does across writes.
std::string render(const std::string& input, size_t piece = 0) {
  ConsoleTranslator t;
  translator_reset(&t);
  std::string out;
  size_t step = piece ? piece : input.size();
  for (size_t start = 0; start < input.size(); start += step) {
    for (size_t i = start; i < input.size() && i < start + step; ++i) {
      char buf[kRenderMax];
      size_t n = translate_byte(&t, static_cast<uint8_t>(input[i]), buf);
      out.append(buf, n);
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"plain text and controls pass", "ab\r\n\x07\x08\t", "ab\r\n\x07\x08\t"},
    {"cursor address, 0-based bytes to 1-based", "\x1bY#5", "\x1b[4;22H"},
    {"cursor to row 0 column 0", "\x1bY  ", "\x1b[1;1H"},
    {"cursor to row 24 column 79", "\x1bY8o", "\x1b[25;80H"},
    {"row and column below 32 clamp to 0", "\x1bY\x01\x1f", "\x1b[1;1H"},
    {"three-digit position", std::string("\x1bY\xff\xff", 4), "\x1b[224;224H"},
    {"erase line", "\x1bK", "\x1b[K"},
    {"home", "\x1bH", "\x1b[H"},
    {"erase screen", "\x1bJ", "\x1b[J"},
    {"screen clear as the program writes it", "\x1bH\x1bJ\x1bH", "\x1b[H\x1b[J\x1b[H"},
    {"a host's ANSI sequence passes", "\x1b[2J\x1b[10;5Hx", "\x1b[2J\x1b[10;5Hx"},
    {"other ESC sequences pass", "\x1b" "7\x1b" "8\x1b" "E", "\x1b" "7\x1b" "8\x1b" "E"},
    {"ESC ESC Y: the first ESC passes alone", "\x1b\x1bY!!", "\x1b\x1b[2;2H"},
    {"lower-case letters are not Z-100 sequences", "\x1bk\x1bh\x1by", "\x1bk\x1bh\x1by"},
    {"position bytes may be ESC or letters", "\x1bY\x1bK", "\x1b[1;44H"},
    {"8-bit bytes pass", "\xc1\x80", "\xc1\x80"},
    {"UTF-8 text passes whole, however split", "caf\xc3\xa9 \xe2\x9c\x93\x1bK", "caf\xc3\xa9 \xe2\x9c\x93\x1b[K"},
    {"CAN passes", "a\x18" "b", "a\x18" "b"},
    {"CAN drops an unfinished sequence", "\x1b\x18" "a\x1bY\x18" "b\x1bY#\x18" "c\x1bK",
     "\x18" "a\x18" "b\x18" "c\x1b[K"},
    {"text around a sequence", "ab\x1bY\"$cd\x1bKe", "ab\x1b[3;5Hcd\x1b[Ke"},
};

TEST(Translate, RendersZ100SequencesAsAnsiWholeAndSplit) {
  for (const Case& c : kCases) {
    for (size_t piece : {0, 1, 2, 3}) {
      EXPECT_EQ(render(c.in, piece), c.out) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Translate, IncompleteSequenceIsHeldUntilItEnds) {
  ConsoleTranslator t;
  translator_reset(&t);
  char buf[kRenderMax];
  EXPECT_EQ(translate_byte(&t, 0x1B, buf), 0u);
  EXPECT_EQ(translate_byte(&t, 'Y', buf), 0u);
  EXPECT_EQ(translate_byte(&t, '#', buf), 0u);
  EXPECT_EQ(std::string(buf, translate_byte(&t, 'T', buf)), "\x1b[4;53H");
  EXPECT_EQ(std::string(buf, translate_byte(&t, 'x', buf)), "x");
}

std::string echo(uint8_t key) {
  char buf[kRenderMax];
  return std::string(buf, render_key_echo(key, buf));
}

TEST(KeyEcho, EveryKeyKeptInTheLineTakesOneColumn) {
  EXPECT_EQ(echo('a'), "a");
  EXPECT_EQ(echo('?'), "?");
  EXPECT_EQ(echo(' '), " ");
  EXPECT_EQ(echo('~'), "~");
  EXPECT_EQ(echo(0x08), "\x08");
  EXPECT_EQ(echo('\r'), "\r");
  EXPECT_EQ(echo('\n'), "\n");
  EXPECT_EQ(echo(0x15), "");  // ^U: the prompt is redrawn
  EXPECT_EQ(echo(0x0C), "");  // ^L: the screen is cleared
  for (int key : {0x1B, 0x7F, 0x09, 0x01, 0x07, 0x18, 0x1A, 0x1C, 0x00, 0x80, 0xC1, 0xFF})
    EXPECT_EQ(echo(static_cast<uint8_t>(key)), " ") << "key " << key;
}

// A small screen row that applies what the console writes: printable
// characters, BS, CR, and CSI K; enough to follow a line being edited.
struct Row {
  std::string text;
  size_t col = 0;
  void apply(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\r') {
        col = 0;
      } else if (c == '\b') {
        if (col) --col;
      } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
        text.resize(std::min(text.size(), col));
        i += 2;
      } else if (c == '\x07') {
      } else {
        if (text.size() <= col) text.resize(col + 1, ' ');
        text[col++] = c;
      }
    }
  }
  std::string shown() const {
    std::string s = text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

// Each key: its echo, then what the line editor prints after it (through
// the translator, as the program's output goes).
void key(Row* row, uint8_t k, const std::string& editor_output) {
  row->apply(echo(k));
  row->apply(render(editor_output));
}

TEST(KeyEcho, EditingKeysLeaveExactlyTheTypedLine) {
  const std::string prompt = "Quodle-86>";
  const std::string bs_rubout = " \b";               // after the echo of BS
  const std::string del_rubout = "\b \b\b" " \b";    // after the echo of DEL
  const std::string esc_rubout = "\b \b";            // after the echo of ESC
  Row row;
  row.apply(prompt);
  for (char c : std::string("sex")) key(&row, c, "");
  key(&row, 0x08, bs_rubout);
  EXPECT_EQ(row.shown(), prompt + "se");
  EXPECT_EQ(row.col, prompt.size() + 2);
  key(&row, 0x7F, del_rubout);
  EXPECT_EQ(row.shown(), prompt + "s");
  EXPECT_EQ(row.col, prompt.size() + 1);
  key(&row, '\t', "");
  key(&row, 0x08, bs_rubout);  // the TAB's column is rubbed out whole
  EXPECT_EQ(row.shown(), prompt + "s");
  key(&row, 't', "");
  key(&row, 0x1B, esc_rubout + "ATUS ");  // completion after the rub-out
  EXPECT_EQ(row.shown(), prompt + "stATUS");
  EXPECT_EQ(row.col, prompt.size() + 7);
  key(&row, 0x15, "\r\x1bK" + prompt);
  EXPECT_EQ(row.shown(), prompt);
  EXPECT_EQ(row.col, prompt.size());
  // BS on the empty line: the echo steps into the prompt, the redraw fixes it.
  key(&row, 0x08, "\x07\r\x1bK" + prompt);
  EXPECT_EQ(row.shown(), prompt);
  EXPECT_EQ(row.col, prompt.size());
  key(&row, 0x7F, "\b \b\b\x07\r\x1bK" + prompt);
  EXPECT_EQ(row.shown(), prompt);
  EXPECT_EQ(row.col, prompt.size());
}

}  // namespace
