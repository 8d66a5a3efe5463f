/*
 * Checks the Z-100 console emulation by comparing the exact bytes it gives with literal expected
 * strings. Host bytes go through feed into a console object that carries the cursor, the modes and
 * a half-read sequence from one byte to the next, so a console has to be reset or entered before
 * it is fed. render looks at what was drawn, while reported asks the console for its own idea of
 * the cursor and reads the answer from the separate reply path. The key tests go the other way,
 * from the terminal to the host, and use no console object.
 */
#include "backend/quodle86/z100.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Feeds `input` to `z` byte by byte and gives everything it drew.
std::string feed(Z100Console* z, const std::string& input) {
  std::string out;
  for (char c : input) {
    char buf[kZ100RenderMax];
    // A count of 0 is normal here: the byte was held as part of a sequence, or it has nothing to
    // draw.
    size_t n = z100_feed(z, static_cast<uint8_t>(c), buf);
    out.append(buf, n);
  }
  return out;
}

// What a console fresh from power-on draws for `input`.
std::string render(const std::string& input) {
  Z100Console z;
  z100_reset(&z);
  return feed(&z, input);
}

// The cursor the console reports after `input`, as ESC Y r c.
std::string reported(const std::string& input) {
  Z100Console z;
  z100_reset(&z);
  // The drawing is thrown away; only the answer to the appended ESC n matters, and it stays in the
  // console until z100_take_reply fetches it.
  feed(&z, input + "\x1bn");
  uint8_t reply[16];
  size_t n = z100_take_reply(&z, reply, sizeof reply);
  return std::string(reinterpret_cast<char*>(reply), n);
}

// The scroll region ends at row 24, which keeps the 25th line still when the text above it
// scrolls. Setting a region also moves a terminal's cursor, so the home comes after it. The same
// string is expected from ESC z and from z100_enter.
const char kPowerOn[] = "\x1b[0m\x1b(B\x1b[4l\x1b[?7l\x1b[?25h\x1b[1;24r\x1b[H\x1b[2J";

// What out holds depends on the table: drawn bytes, a cursor report or mapped keys. The strings
// are built from literals, which end at the first zero byte, so a NUL cannot be put in a case this
// way.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Each case starts from power-on: the cursor at row 0, column 0.
const Case kSequences[] = {
    {"text", "ab", "ab"},
    {"cursor address, bytes less 32, to 1-based", "\x1bY#5", "\x1b[4;22H"},
    {"cursor address to the 25th line", "\x1bY8 ", "\x1b[25;1H"},
    {"a row past the 25th line keeps the row", "\x1bY9!", "\x1b[1;2H"},
    {"a column past the end goes to the last", "\x1bY\"\x7e", "\x1b[3;80H"},
    {"up", "\x1bY%%\x1b" "A", "\x1b[6;6H\x1b[5;6H"},
    {"up at the top: nothing", "\x1b" "A", ""},
    {"up from the 25th line: nothing", "\x1bY8!\x1b" "A", "\x1b[25;2H"},
    {"down", "\x1b" "B", "\x1b[2;1H"},
    {"down at row 24: nothing, no scroll", "\x1bY7 \x1b" "B", "\x1b[24;1H"},
    {"right", "\x1b" "C", "\x1b[1;2H"},
    {"right at the last column: nothing", "\x1bY o\x1b" "C", "\x1b[1;80H"},
    {"left", "ab\x1b" "D", "ab\x1b[1;2H"},
    {"left at column 0: nothing", "\x1b" "D", ""},
    {"home", "ab\x1bH", "ab\x1b[1;1H"},
    {"clear rows 1-24, not the 25th line", "ab\x1b" "E", "ab\x1b[1;1H\x1b[24M"},
    {"erase to end of screen stops at row 24", "\x1bY!\"\x1bJ",
     "\x1b[2;3H\x1b[K\x1b[3;1H\x1b[22M\x1b[2;3H"},
    {"erase to end of screen on row 24", "\x1bY7!\x1bJ", "\x1b[24;2H\x1b[K"},
    {"erase to end of screen on the 25th line", "\x1bY8 \x1bJ", "\x1b[25;1H\x1b[K"},
    {"erase to end of line", "\x1bK", "\x1b[K"},
    {"erase to start of screen", "\x1b" "b", "\x1b[1J"},
    {"erase to start of screen on the 25th line: that line", "\x1bY8 \x1b" "b", "\x1b[25;1H\x1b[1K"},
    {"erase line", "\x1bl", "\x1b[2K"},
    {"erase to start of line", "\x1bo", "\x1b[1K"},
    {"insert line, cursor to column 0", "ab\x1bL", "ab\x1b[1L\r"},
    {"delete line, cursor to column 0", "ab\x1bM", "ab\x1b[1M\r"},
    {"insert line on the 25th line blanks it", "\x1bY8!\x1bL", "\x1b[25;2H\x1b[2K\r"},
    {"delete character", "\x1bN", "\x1b[P"},
    {"insert mode on and off", "\x1b@a\x1bO", "\x1b[4ha\x1b[4l"},
    {"reverse index", "\x1bI", "\x1bM"},
    {"reverse index on the 25th line: nothing", "\x1bY8 \x1bI", "\x1b[25;1H"},
    {"reverse video", "\x1bpa\x1bqb", "\x1b[7ma\x1b[27mb"},
    {"graphics characters as line drawing", "\x1b" "Fafcde`\x1bGa",
     "\x1b(0qlkjmx\x1b(Ba"},
    {"graphics mode: other characters stay ASCII", "\x1b" "FA1 a+A",
     "A1 \x1b(0q\x1b(B+A"},
    {"graphics: the whole acsc of the z100 entry", "\x1b" "Fhkigdcfebzatuvs{`^",
     "\x1b(0+.agjklmnoquvtwsx~"},
    {"save and restore the cursor", "\x1bY%%\x1bj\x1bH\x1bk", "\x1b[6;6H\x1b[1;1H\x1b[6;6H"},
    {"cursor off and on", "\x1bx5\x1by5", "\x1b[?25l\x1b[?25h"},
    {"25th line on: nothing drawn", "\x1bx1", ""},
    {"25th line off blanks it", "ab\x1by1", "ab\x1b[25;1H\x1b[2K\x1b[1;3H"},
    {"other modes consumed whole", "\x1bx4\x1by4\x1bx7z", "z"},
    {"no wrap at power-on: the last column is overwritten", "\x1bY oxy", "\x1b[1;80Hxy"},
    {"wrap: at once at the end of a line", "\x1bv\x1bY oxy", "\x1b[1;80Hx\r\ny"},
    {"wrap off again", "\x1bv\x1bw\x1bY oxy", "\x1b[1;80Hxy"},
    {"white on black: the default colours", "\x1bm70", "\x1b[39;49m"},
    {"other colours consumed whole", "\x1bm21\x1bm71x", "x"},
    {"reset", "\x1bpab\x1bz", std::string("\x1b[7mab") + kPowerOn},
    {"cursor report draws nothing", "\x1bn", ""},
    {"other pairs consumed", "\x1b[\x1b<\x1b=\x1b>\x1bZ\x1b}x", "x"},
    {"line speed consumed with its parameter", "\x1brLx", "x"},
    {"ESC ESC: the second starts the sequence", "\x1b\x1bK", "\x1b[K"},
    {"CAN drops an unfinished sequence", "\x1bY\x18" "a\x1b\x18" "b", "ab"},
    {"line feed", "a\n", "a\n"},
    {"line feed on row 24 scrolls the region", "\x1bY7 \n", "\x1b[24;1H\n"},
    {"line feed on the 25th line: nothing", "\x1bY8 \n", "\x1b[25;1H"},
    {"BEL, BS, CR", "ab\x07\x08\r", "ab\x07\x08\r"},
    {"tab to the next multiple of 8", "ab\t", "ab\x1b[1;9H"},
    {"tab near the end stops at the last column", "\x1bY k\t", "\x1b[1;76H\x1b[1;80H"},
    {"other control bytes and DEL draw nothing", "\x01\x0b\x0c\x0e\x0f\x1a\x7f", ""},
    {"bit 7 ignored", "\xc1\x9b" "K", "A\x1b[K"},
    {"LF also returns with ESC x 9", "a\x1bx9\n", "a\n\r"},
    {"CR also feeds with ESC x 8", "a\x1bx8\r", "a\r\n"},
};

// Position bytes are the 0-based place plus 32: in ESC Y # 5, '#' is 35 and gives row 3, '5' is 53
// and gives column 21, drawn 1-based as 4;22. Erasing to the end of the screen from row 2, column
// 3 clears the rest of that row, deletes 22 lines at row 3 (rows 3 to 24) and puts the cursor
// back. Deleting lines works inside the scroll region, so the 25th line survives, where a plain
// erase to the end would take it too.
TEST(Z100Feed, RendersEachSequence) {
  for (const Case& c : kSequences) EXPECT_EQ(render(c.in), c.out) << c.name;
}

// A sequence draws nothing before its last byte, and a console between two
// calls holds what it has seen.
TEST(Z100Feed, SequencesSplitAcrossCalls) {
  const std::string sequences[] = {"\x1bY#5", "\x1bx5", "\x1bm70", "\x1bJ", "\x1brL"};
  for (const std::string& s : sequences) {
    Z100Console z;
    z100_reset(&z);
    // Stops one byte short of the end, so the last byte is left for the comparison with the whole
    // drawing.
    for (size_t i = 0; i + 1 < s.size(); ++i)
      EXPECT_EQ(feed(&z, s.substr(i, 1)), "") << "byte " << i << " of a sequence of " << s.size();
    // For ESC r L this is empty, so there the last byte must draw nothing as well.
    std::string whole = render(s);
    EXPECT_EQ(feed(&z, s.substr(s.size() - 1)), whole);
    // A console still waiting for a parameter would swallow this letter instead of drawing it.
    EXPECT_EQ(feed(&z, "q"), "q") << "back to text after the sequence";
  }
}

// The model of the cursor behind ESC n: text, wrap, scrolling, the 25th line.
TEST(Z100Feed, ReportsTheCursor) {
  // The expected strings are reports, again with 32 added to row and column. For "a\t\t" the
  // column goes 1, 8, 16, and 16 + 32 is 48, the character '0'. A column of 'o' (111) is 79, the
  // last one, and a row of '7' is 23, the last that scrolls.
  const Case cases[] = {
      {"power-on", "", "\x1bY  "},
      {"after text and CR LF", "abc\r\nde", "\x1bY!\""},
      {"cursor address", "\x1bY#5", "\x1bY#5"},
      {"the 25th line", "\x1bY8%", "\x1bY8%"},
      {"LF on row 24 stays on row 24", "\x1bY7!\n", "\x1bY7!"},
      {"LF on the 25th line stays there", "\x1bY8!\n", "\x1bY8!"},
      {"no wrap: stays on the last column", "\x1bY oxyz", "\x1bY o"},
      {"wrap: the next line's start", "\x1bv\x1bY ox", "\x1bY! "},
      {"wrap on row 24 stays on row 24", "\x1bv\x1bY7ox", "\x1bY7 "},
      {"wrap on the 25th line stays there", "\x1bv\x1bY8ox", "\x1bY8 "},
      {"BS, and BS at column 0", "ab\x08\x08\x08", "\x1bY  "},
      {"tab", "a\t\t", "\x1bY 0"},
      {"ESC L moves to column 0", "ab\x1bL", "\x1bY  "},
      {"ESC I at the top stays at the top", "a\x1bI", "\x1bY !"},
      {"ESC I moves up", "\x1bY% \x1bI", "\x1bY$ "},
      {"ESC E homes", "\x1bY%%\x1b" "E", "\x1bY  "},
      {"restore without a save goes home", "ab\x1bk", "\x1bY  "},
      {"ESC z homes", "\x1bY%%\x1bz", "\x1bY  "},
      {"graphics characters advance", "\x1b" "Faaa", "\x1bY #"},
      {"insert mode text advances", "\x1b@ab", "\x1bY \""},
  };
  for (const Case& c : cases) EXPECT_EQ(reported(c.in), c.out) << c.name;
}

// An answer is pending only after ESC n and is gone once fetched, so a caller may ask after every
// byte without sending the host the same report twice.
TEST(Z100Reply, TakenOnceAndBounded) {
  Z100Console z;
  z100_reset(&z);
  uint8_t reply[8];
  EXPECT_EQ(z100_take_reply(&z, reply, sizeof reply), 0u) << "nothing asked";
  feed(&z, "\x1bY\"#\x1bn");
  ASSERT_EQ(z100_take_reply(&z, reply, sizeof reply), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), "\x1bY\"#");
  EXPECT_EQ(z100_take_reply(&z, reply, sizeof reply), 0u) << "taken once";
  feed(&z, "\x1bn");
  EXPECT_EQ(z100_take_reply(&z, reply, 2), 2u) << "at most size";
}

TEST(Z100Console, EnterAndLeave) {
  Z100Console z;
  char out[kZ100RenderMax];
  // z100_enter sets up the console itself, so no reset is needed before it.
  size_t n = z100_enter(&z, out);
  EXPECT_EQ(std::string(out, n), kPowerOn);
  // Where the host leaves the cursor, and the erase before it is put back.
  const struct {
    const char* host;
    const char* erase;
  } cases[] = {
      {"\x1bY%(\x1b" "Fa\x1bp\x1bx5\x1b@", "\x1b[7;1H\x1b[J"},
      {"\x1bY7\x20", "\x1b[25;1H\x1b[J"},  // the last row that scrolls: the 25th line erased
      {"\x1bx1\x1bY8\x25", ""},             // on the 25th line: nothing below it to erase
  };
  // The first case sets row 5, column 8, and the one graphics character moves the cursor to column
  // 9. The erase then starts on the row below, 7 in 1-based terms, and the cursor goes back to
  // 6;10. That host also leaves graphics, reverse video, a hidden cursor and insert mode on, which
  // the leave has to undo.
  for (const auto& c : cases) {
    z100_reset(&z);
    feed(&z, c.host);
    n = z100_leave(&z, out);
    // The console counts rows and columns from 0, the terminal from 1.
    const std::string cursor = std::string("\x1b[") + std::to_string(z.row + 1) + ";" +
                               std::to_string(z.column + 1) + "H";
    // The order matters: resetting the scroll region moves the cursor, so the final position has
    // to come last, and attributes are reset before the erase so that the blanked rows take no
    // reverse video.
    EXPECT_EQ(std::string(out, n), "\x1b[r\x1b[0m\x1b(B\x1b[4l\x1b[?25h\x1b[?7h" + std::string(c.erase) + cursor)
        << "scroll region, attributes, character set, insert, cursor, wrap; the rows below erased plainly, "
           "the cursor kept; after " << c.host;
  }
}

// No byte in any state, at any cursor place, draws more than kZ100RenderMax.
TEST(Z100Console, NoRenderingExceedsItsBuffer) {
  // The start, then the last column of row 24 and of the 25th line, then the last column of row 24
  // with wrap and graphics on, where one character can need a character set switch and a line
  // change together.
  const char* places[] = {"", "\x1bY7o", "\x1bY8o", "\x1bv\x1b" "F\x1bY7o"};
  size_t longest = 0;
  for (const char* place : places) {
    // 128 values are enough because the console ignores bit 7.
    for (unsigned a = 0; a < 128; ++a) {
      for (unsigned b = 0; b < 128; ++b) {
        Z100Console z;
        z100_reset(&z);
        feed(&z, place);
        // Four times the limit, so that a rendering somewhat too long is measured and reported by
        // the check below instead of running over the array.
        char out[kZ100RenderMax * 4];
        // The closing '~' completes sequences that take two parameters: after ESC Y and a row it
        // is column 94, past the end. After shorter ones it is plain text.
        for (uint8_t c : {uint8_t{0x1b}, static_cast<uint8_t>(a), static_cast<uint8_t>(b), uint8_t{'~'}})
          longest = std::max(longest, z100_feed(&z, c, out));
      }
    }
  }
  EXPECT_LE(longest, kZ100RenderMax);
  Z100Console z;
  char out[kZ100RenderMax * 4];
  // The enter has to run first, since it fills in the console that the leave then reads.
  EXPECT_LE(z100_enter(&z, out), kZ100RenderMax);
  EXPECT_LE(z100_leave(&z, out), kZ100RenderMax);
}

// size may be at most 64, the length of out. No state is passed, so a key sequence is recognised
// only when it lies whole within one call.
std::string map_keys(const std::string& in, size_t size = 64) {
  uint8_t out[64];
  size_t n = z100_map_keys(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, size);
  return std::string(reinterpret_cast<char*>(out), n);
}

// What the host receives for each key: the z100 entry's kcuu1 .. kf0.
TEST(Z100Keys, MapsTheTerminalsKeys) {
  // ESC [ A is the up arrow but ESC [ [ A is F1, so the byte after the first bracket decides. Keys
  // with a modifier, such as ESC [ 1 ; 5 A, are not taken for the plain arrow.
  const Case cases[] = {
      {"up, CSI", "\x1b[A", "\x1b" "A"},     {"up, SS3", "\x1bOA", "\x1b" "A"},
      {"down, CSI", "\x1b[B", "\x1b" "B"},   {"down, SS3", "\x1bOB", "\x1b" "B"},
      {"right, CSI", "\x1b[C", "\x1b" "C"},  {"right, SS3", "\x1bOC", "\x1b" "C"},
      {"left, CSI", "\x1b[D", "\x1b" "D"},   {"left, SS3", "\x1bOD", "\x1b" "D"},
      {"home, CSI", "\x1b[H", "\x1bH"},      {"home, SS3", "\x1bOH", "\x1bH"},
      {"home, vt220", "\x1b[1~", "\x1bH"},   {"home, rxvt", "\x1b[7~", "\x1bH"},
      {"F1", "\x1bOP", "\x1bS"},             {"F2", "\x1bOQ", "\x1bT"},
      {"F3", "\x1bOR", "\x1bU"},             {"F4", "\x1bOS", "\x1bV"},
      {"F1, CSI", "\x1b[11~", "\x1bS"},      {"F4, CSI", "\x1b[14~", "\x1bV"},
      {"F1, console", "\x1b[[A", "\x1bS"},   {"F5, console", "\x1b[[E", "\x1bW"},
      {"F5", "\x1b[15~", "\x1bW"},           {"F6", "\x1b[17~", "\x1bP"},
      {"F7", "\x1b[18~", "\x1bQ"},           {"F8", "\x1b[19~", "\x1bR"},
      {"F9", "\x1b[20~", "\x1bOI"},          {"F10", "\x1b[21~", "\x1bJ"},
      {"plain bytes", "ab\r\n\x08\x7f\x03 ~", "ab\r\n\x08\x7f\x03 ~"},
      {"a lone ESC", "\x1b", "\x1b"},
      {"ESC then a letter", "\x1bx", "\x1bx"},
      {"an unfinished sequence at the end", "a\x1b[", "a\x1b["},
      {"other keys pass unchanged", "\x1b[5~\x1b[1;5A\x1b[2~", "\x1b[5~\x1b[1;5A\x1b[2~"},
      {"several keys in one read", "a\x1b[Ab\x1bOP\x1b[21~c", "a\x1b" "Ab\x1bS\x1bJc"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_keys(c.in), c.out) << c.name;
}

TEST(Z100Keys, ASmallBufferEndsAtAWholeKey) {
  // F9 maps to three bytes. After "ab" a buffer of 4 has room for only two of them, so none is
  // written, and the 'c' behind it is not moved up into the gap. With 5 the key fits exactly and
  // 'c' is left out.
  EXPECT_EQ(map_keys("ab\x1b[20~c", 4), "ab");
  EXPECT_EQ(map_keys("ab\x1b[20~c", 5), "ab\x1bOI");
  EXPECT_EQ(map_keys("abc", 0), "");
}

}  // namespace
