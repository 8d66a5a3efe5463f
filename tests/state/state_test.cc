/*
 * Changes a few fields, resets the program state and checks the defaults, including that packet
 * data starts 4 bytes into its buffer.
 */
#include "support/program_test.h"

using StateTest = ProgramTest;

TEST_F(StateTest, DefaultsAfterReset) {
  // SetUp has already reset once, so without these changes a second reset that did nothing would
  // pass.
  settings.bell = 0;
  link_params.send_eol = 10;
  transfer.seq = 40;
  reset_program_state();
  EXPECT_EQ(settings.bell, 1);
  EXPECT_EQ(settings.incomplete, 1);
  EXPECT_EQ(settings.parity, kParityNone);
  EXPECT_EQ(settings.escape_char, 0x1C);
  EXPECT_EQ(settings.backarrow, 1);
  EXPECT_EQ(settings.break_port, 0x00EF);
  EXPECT_EQ(link_params.send_max_len, 32);
  EXPECT_EQ(link_params.send_eol, 0x0D);
  EXPECT_EQ(link_params.send_quote, '#');
  EXPECT_EQ(transfer.seq, 0);
  EXPECT_EQ(packet_data, packet_buffer + 4);
  EXPECT_EQ(record_left, 128);
}
