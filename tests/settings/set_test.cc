#include <cstring>
#include <vector>

#include "settings/settings.h"
#include "support/program_session.h"
#include "support/program_test.h"

namespace {

using SetTest = ProgramTest;
const std::string& P = kPromptLine;
// The three messages already end with the prompt, so a row that expects one must not add P again.
const std::string kInvalid = "\r\n?Invalid command" + P;
const std::string kNotConfirmed = "\r\n?Not confirmed" + P;
const std::string kIllegalEol = "\r\nIllegal end-of-line character" + P;

// Keys typed, what the program shows, and the setting afterwards.
struct Case {
  std::string keys;
  std::string console;
  // Read only after the session, so it has to point at the live global and not at a copy. The help
  // rows pass nullptr because their loop never reads it.
  const uint8_t* field;
  int value;
};

TEST_F(SetTest, SubcommandsAndValues) {
  const uint8_t* parity = &settings.parity;
  const uint8_t* bell = &settings.bell;
  // Byte 4 of the block holds the speed as a code from 0 to 15. Code 13 is 9600, the value refused
  // rows expect to find unchanged.
  const uint8_t* baud = &settings.aux_config[4];
  const uint8_t* eol = &link_params.send_eol;
  const uint8_t* escape = &settings.escape_char;
  const std::vector<Case> cases = {
      {"set par o\r", "set par o\r" + P, parity, kParityOdd},
      {"set par e\r", "set par e\r" + P, parity, kParityEven},
      {"set par s\r", "set par s\r" + P, parity, kParitySpace},
      {"set par m\r", "set par m\r" + P, parity, kParityMark},
      {"set par m\rset par n\r", "set par m\r" + P + "set par n\r" + P, parity, kParityNone},
      {"set bell o\r", "set bell o\r" + kInvalid, bell, 1},        // OFF and ON share the O
      {"set bell of\r", "set bell of\r" + P, bell, 0},
      {"set bell yes\r", "set bell yes\r" + P, bell, 1},          // no entry: nothing said
      {"set bell maybe\r", "set bell maybe\r" + kInvalid, bell, 1},  // M before OFF
      {"set bell off x\r", "set bell off x\r" + kNotConfirmed, bell, 1},
      {"set baud 4\r", "set baud 4\r" + kInvalid, baud, 13},       // 45 and 4800
      {"set baud 1\r", "set baud 1\r" + kInvalid, baud, 13},
      {"set baud 45\r", "set baud 45\r" + P, baud, 0},
      {"set baud 45\rset baud 96\r", "set baud 45\r" + P + "set baud 96\r" + P, baud, 13},
      {"set baud 134\r", "set baud 134\r" + P, baud, 4},
      {"set baud 12\r", "set baud 12\r" + P, baud, 8},
      {"set baud 38400\r", "set baud 38400\r" + P, baud, 15},
      {"set baud 9601\r", "set baud 9601\r" + P, baud, 13},       // longer than 9600: no match
      {"set debug on\r", "set debug on\r" + P, &settings.debug, 1},
      {"set file-warning off\r", "set file-warning off\r" + P, &settings.file_warning, 0},
      {"set local-echo on\r", "set local-echo on\r" + P, &settings.local_echo, 1},
      {"set incomplete keep\r", "set incomplete keep\r" + P, &settings.incomplete, 0},
      {"set backarrow backspace\r", "set backarrow backspace\r" + P, &settings.backarrow, 0},
      {"set end-of-line 10\r", "set end-of-line 10\r" + P, eol, 10},
      {"set end-of-line 0\r", "set end-of-line 0\r" + P, eol, 0},
      {"set end-of-line 31 \r", "set end-of-line 31 \r" + P, eol, 31},
      {"set end-of-line 32\r", "set end-of-line 32\r" + kIllegalEol, eol, 13},
      {"set end-of-line 123\r", "set end-of-line 123\r" + kIllegalEol, eol, 13},
      {"set end-of-line\r", "set end-of-line\r" + kIllegalEol, eol, 13},
      {"set end-of-line 1 x\r", "set end-of-line 1 x\r" + kIllegalEol, eol, 13},
      {"set end-of-line a\r", "set end-of-line a\r" + kIllegalEol, eol, 13},  // not a digit
      {"set end-of-line 1a\r", "set end-of-line 1a\r" + kIllegalEol, eol, 13},
      {"set escape\r", "set escape\r" + kNotConfirmed, escape, 0x1C},
      {"set escape \x1d\r", "set escape \x1d\r" + P, escape, 0x1D},
      {"set escape a\r", "set escape a\r" + P, escape, 'a'},       // kept as typed
      {"set escape %x\r", "set escape %x\r" + kNotConfirmed, escape, 0x1C},
      {"set\r", "set\r" + P, bell, 1},                             // nothing more: a new prompt
      {"set x\r", "set x\r" + kNotConfirmed, bell, 1},             // no subcommand: SET fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Both resets are needed: one covers the program's globals, the other the fake console and
    // line that the previous row has used.
    reset_program_state();
    fake_reset();
    EXPECT_EQ(program_session(c.keys), c.console);
    EXPECT_EQ(*c.field, c.value);
  }
}

TEST_F(SetTest, HelpTexts) {
  // Ten speeds, then a line that starts with a tab and holds six more. Read in order they are
  // codes 0 to 15.
  const std::string speeds =
      "\r\n45.5\t50\t75\t110\t134.5\t150\t300\t600\t1200\t1800"
      "\r\n\t2000\t2400\t4800\t9600\t19200\t38400";
  const Case cases[] = {
      {"set ?",
       "set ?\r\nBACKARROW to\r\nBAUD rate\r\nBELL\r\nDEBUG\r\nEND-OF-LINE character"
       "\r\nESCAPE character change\r\nFILE-WARNING\r\nIBM\r\nINCOMPLETE file"
       "\r\nLOCAL-ECHO echoing (half-duplex)\r\nPARITY type" + P + "set ",
       nullptr, 0},
      {"set bell ?", "set bell ?\r\nOFF      ON" + P + "set bell ", nullptr, 0},
      {"set inc ?", "set inc ?\r\nDISCARD      KEEP" + P + "set inc ", nullptr, 0},
      {"set par ?", "set par ?\r\nNone   Mark   Odd   Even   Space" + P + "set par ", nullptr, 0},
      {"set back ?", "set back ?\r\nBACKSPACE      DELETE" + P + "set back ", nullptr, 0},
      {"set baud ?", "set baud ?" + speeds + P + "set baud ", nullptr, 0},
      {"set escape ?", "set escape ?\r\nEnter literal value (ex: Cntrl ])  " + P + "set escape ",
       nullptr, 0},
      {"set end-of-line ?",
       "set end-of-line ?\r\nDecimal digit between 0 and 31" + P + "set end-of-line ", nullptr, 0},
      {"set end-of-line 1?",
       "set end-of-line 1? Confirm with carriage return" + P + "set end-of-line 1", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    reset_program_state();
    fake_reset();
    EXPECT_EQ(program_session(c.keys), c.console);
  }
}

// A help or an edit before the confirmation leaves the setting alone; the
// value typed afterwards is the one that counts.
TEST_F(SetTest, ValueChangesOnlyOnceConfirmed) {
  // The question mark does not become part of the word: "set bell of" is put back after the
  // prompt, and the carriage return then confirms it.
  EXPECT_EQ(program_session("set bell of?\r"),
            "set bell of? Confirm with carriage return" + P + "set bell of\r" + P);
  EXPECT_EQ(settings.bell, 0);
  reset_program_state();
  fake_reset();
  // OFF is complete here but no carriage return follows, so bell keeps its start-up value of 1.
  program_session("set bell off?");
  EXPECT_EQ(settings.bell, 1);
}

TEST_F(SetTest, BaudGoesToTheLineKeepingTheRestOfItsBlock) {
  // The block is filled before the session because start-up reads it. The bytes run from 0x40 to
  // 0x50 with no two alike, so one that is lost or moved shows up.
  for (int i = 0; i < 17; ++i) fake_aux_config[i] = static_cast<uint8_t>(0x40 + i);
  uint8_t expected[17];
  memcpy(expected, fake_aux_config, 17);
  // Code 7 is 600 and replaces 0x44; the other 16 bytes must come back as they were.
  expected[4] = 7;
  program_session("set baud 600\r");
  EXPECT_EQ(memcmp(fake_aux_config, expected, 17), 0);
}

TEST_F(SetTest, BaudAfterCompletionAndBlank) {
  // The escape key is echoed, rubbed out with "\b \b", and followed by the missing "D" and a
  // blank. The typed blank makes two, and the number must still be read after both.
  EXPECT_EQ(program_session("set bau\x1b 19200\r"), "set bau\x1b\b \bD  19200\r" + P);
  EXPECT_EQ(baud_code(), 14);
}

// Every speed SET BAUD offers, typed as a whole number, sets its own code.
TEST_F(SetTest, BaudKeywordsSetTheirCodes) {
  const struct {
    const char* typed;
    uint8_t code;
  } rows[] = {
      {"45", 0},    {"50", 1},    {"75", 2},    {"110", 3},    {"134", 4},    {"150", 5},
      {"300", 6},   {"600", 7},   {"1200", 8},  {"1800", 9},   {"2000", 10},  {"2400", 11},
      {"4800", 12}, {"9600", 13}, {"19200", 14}, {"38400", 15},
  };
  // The two speeds with a fraction are typed without it: 45 selects 45.5 and 134 selects 134.5.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.typed);
    reset_program_state();
    fake_reset();
    baud_code() = r.code == 13 ? 8 : 13;
    EXPECT_EQ(program_session(std::string("set baud ") + r.typed + "\r"),
              std::string("set baud ") + r.typed + "\r" + P);
    EXPECT_EQ(baud_code(), r.code);
  }
}

TEST_F(SetTest, IbmSetsParityEchoAndBackarrow) {
  // STATUS runs in the same session, since a new one would start from the defaults and lose what
  // SET IBM changed.
  const std::string shown = program_session("set ibm on\rstatus\r");
  EXPECT_EQ(settings.ibm_mode, 1);
  EXPECT_EQ(settings.parity, kParityMark);
  EXPECT_EQ(settings.local_echo, 1);
  EXPECT_EQ(settings.backarrow, 0);
  EXPECT_NE(shown.find("\r\nLocal echo on\r\nIBM on\r\n"), std::string::npos);
  EXPECT_NE(shown.find("\r\nMark parity\r\n"), std::string::npos);
  EXPECT_NE(shown.find("\r\nBackarrow sends a backspace \r\n"), std::string::npos);

  reset_program_state();
  fake_reset();
  // No parity, echo off and backarrow 1 are also the start-up values, so ON has to come first to
  // give OFF something to undo.
  program_session("set ibm on\rset ibm off\r");
  EXPECT_EQ(settings.ibm_mode, 0);
  EXPECT_EQ(settings.parity, kParityNone);
  EXPECT_EQ(settings.local_echo, 0);
  EXPECT_EQ(settings.backarrow, 1);
}

}  // namespace
