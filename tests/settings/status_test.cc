/*
 * Checks the text STATUS prints, in two ways. Some tests type the command into a session, which
 * covers start-up, confirmation and the prompt. The others store values in the globals and call
 * show_status, show_escape_char or show_baud directly, because a session would put the defaults
 * back first. Those then collect the text with fake_console_take, which has to leave the console
 * empty, as the loops compare or search fresh output without a reset in between.
 */
#include "settings/settings.h"
#include "support/program_session.h"
#include "support/program_test.h"

namespace {

using StatusTest = ProgramTest;
const std::string& P = kPromptLine;

// Each line brings its own leading line break and one more closes the block, so P can follow
// directly. Some lines end in a blank, which is part of the text.
const std::string kDefaults =
    "\r\nLocal echo off"
    "\r\nIBM off"
    "\r\nDebug mode off"
    "\r\nFile Warning on"
    "\r\nNo parity"
    "\r\nRing bell at end of transfer"
    "\r\nDiscard incoming file if incomplete "
    "\r\nBackarrow sends a delete "
    "\r\nEnd-of-line character is ^M"
    "\r\nEscape character is  Control-\\"
    "\r\nBaud rate is 9600"
    "\r\n";

TEST_F(StatusTest, DefaultsAfterStartUp) {
  EXPECT_EQ(program_session("status\r"), "status\r" + kDefaults + P);
}

TEST_F(StatusTest, NotConfirmedShowsNothing) {
  EXPECT_EQ(program_session("status x\r"), "status x\r\r\n?Not confirmed" + P);
}

TEST_F(StatusTest, FormFeedClearsBeforeShowing) {
  // The form feed confirms the command as a carriage return would. After its echo come the VT52
  // codes for home (ESC H) and erase to the end of the screen (ESC J), all before the first status
  // line.
  EXPECT_EQ(program_session("status\x0c"),
            "status\x0c\x1bH\x1bJ\x1bH\x1bH\x1bJ" + kDefaults + P);
}

TEST_F(StatusTest, AfterSettingEndOfLineAndEscape) {
  // A control character is shown as its code plus 64: 10 + 64 is 74, the letter J. The percent
  // sign is printable and appears as it is.
  const std::string out = program_session("set end-of-line 10\rset escape %\rstatus\r");
  EXPECT_NE(out.find("\r\nEnd-of-line character is ^J\r\nEscape character is  %\r\n"),
            std::string::npos);
}

TEST_F(StatusTest, EveryOtherValue) {
  settings.local_echo = 1;
  settings.ibm_mode = 1;
  settings.debug = 1;
  settings.file_warning = 0;
  settings.parity = kParityEven;
  settings.bell = 0;
  settings.incomplete = 0;
  settings.backarrow = 0;
  link_params.send_eol = 0;
  settings.escape_char = '%';
  baud_code() = 0;
  // Called directly, since start-up in a session would overwrite the values just stored.
  show_status();
  EXPECT_EQ(fake_console_take(),
            "\r\nLocal echo on"
            "\r\nIBM on"
            "\r\nDebug mode on"
            "\r\nFile Warning off"
            "\r\nEven parity"
            "\r\nNo bell at end of transfer"
            "\r\nKeep incoming file if incomplete "
            "\r\nBackarrow sends a backspace "
            "\r\nEnd-of-line character is ^@"
            "\r\nEscape character is  %"
            "\r\nBaud rate is 45.5"
            "\r\n");
}

TEST_F(StatusTest, ParityLines) {
  const struct { uint8_t parity; const char* line; } cases[] = {
      {kParityEven, "Even parity"}, {kParityMark, "Mark parity"}, {kParityNone, "No parity"},
      {kParityOdd, "Odd parity"},   {kParitySpace, "Space parity"}, {7, "Space parity"},
  };
  for (const auto& c : cases) {
    settings.parity = c.parity;
    show_status();
    // The cast makes a failure print the parity as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_NE(fake_console_take().find(std::string("\r\n") + c.line + "\r\n"), std::string::npos)
        << int{c.parity};
  }
}

TEST_F(StatusTest, OnlyOneMeansDiscardOrDelete) {
  // 2 is neither 0 nor 1 and must read like 0. A plain test for non-zero would print the Discard
  // and delete lines here.
  settings.incomplete = 2;
  settings.backarrow = 2;
  show_status();
  const std::string out = fake_console_take();
  EXPECT_NE(out.find("\r\nKeep incoming file if incomplete \r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\nBackarrow sends a backspace \r\n"), std::string::npos);
}

TEST_F(StatusTest, EscapeCharacterShown) {
  // The lowest value shown as itself is the blank, 0x20. Below it 64 is added, so 0x1C becomes
  // 0x5C, the backslash. 0x7F is sent unchanged.
  const struct { uint8_t c; std::string shown; } cases[] = {
      {0x1C, "Control-\\"}, {0x1D, "Control-]"}, {0x00, "Control-@"},
      {0x80, "Control-\xC0"},  // 128 to 255 count as control characters
      {0xFF, "Control-?"},     // 0xFF + 64, in 8 bits
      {' ', " "},           {'%', "%"},          {0x7F, "\x7F"},
  };
  for (const auto& c : cases) {
    settings.escape_char = c.c;
    show_escape_char();
    EXPECT_EQ(fake_console_take(), c.shown) << int{c.c};
  }
}

TEST_F(StatusTest, BaudLines) {
  const char* const speeds[] = {"45.5", "50",   "75",   "110",  "134.5", "150",
                                "300",  "600",  "1200", "1800", "2000",  "2400",
                                "4800", "9600", "19200", "38400"};
  // Codes 16 and 17 lie past the last speed and must show it, 38400, rather than read beyond the
  // table.
  for (int code = 0; code < 18; ++code) {
    baud_code() = static_cast<uint8_t>(code);
    show_baud();
    EXPECT_EQ(fake_console_take(), std::string("\r\nBaud rate is ") + speeds[code > 15 ? 15 : code])
        << code;
  }
}

// A line at a speed the table cannot name shows that speed, at start-up and
// in STATUS; SET BAUD then puts it back on the table.
TEST_F(StatusTest, SpeedOutsideTheTableShownAsANumber) {
  const struct {
    uint32_t bps;
    const char* shown;
  } cases[] = {{115200, "115200"}, {57600, "57600"}, {12345, "12345"}, {4000000, "4000000"}, {0, "0"}};
  for (const auto& c : cases) {
    // This code makes show_baud take the speed from bytes 0 to 3, low byte first, instead of from
    // the table. 115200 is 0x0001C200, stored as 00 C2 01 00.
    settings.aux_config[kAuxBaudByte] = kAuxBaudOther;
    for (int i = 0; i < 4; ++i) settings.aux_config[i] = static_cast<uint8_t>(c.bps >> (8 * i));
    show_baud();
    EXPECT_EQ(fake_console_take(), std::string("\r\nBaud rate is ") + c.shown);
  }
  fake_reset();
  fake_aux_config[kAuxBaudByte] = kAuxBaudOther;
  // Set before the session so that start-up reads it. Byte 3 is not written here and must be 0
  // after fake_reset for the speed to come out as 115200.
  fake_aux_config[0] = 0x00, fake_aux_config[1] = 0xC2, fake_aux_config[2] = 0x01;  // 115200
  const std::string out = program_session("status\rset baud 9600\rstatus\r");
  const size_t first = out.find("\r\nBaud rate is 115200\r\n");
  EXPECT_NE(first, std::string::npos) << out;
  // The search starts at the first match, so 9600 only counts if it is shown after 115200.
  EXPECT_NE(out.find("\r\nBaud rate is 9600\r\n", first), std::string::npos) << out;
  EXPECT_EQ(fake_aux_config[kAuxBaudByte], 13);
}

}  // namespace
