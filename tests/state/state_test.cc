#include <cstring>
#include <string>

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

// A search's found entry taken into place: the whole searching FCB, with the
// position the file services keep in it, becomes search_fcb; fcb keeps its
// drive and fields and takes only the found name and extension from dta.
TEST_F(StateTest, AdoptingAFoundEntryKeepsTheSearchAndTakesOnlyTheName) {
  for (int i = 0; i < kFcbSize; ++i) fcb[i] = static_cast<uint8_t>(0x40 + i);
  memcpy(fcb + kFcbName, "F?      DAT", 11);
  uint8_t searching[kFcbSize];
  memcpy(searching, fcb, kFcbSize);
  memset(search_fcb, 0xEE, kFcbSize);
  memset(dta, 0xDD, kRecordSize);
  memcpy(dta + kFcbName, "F2      DAT", 11);

  adopt_found_entry();

  EXPECT_EQ(0, memcmp(search_fcb, searching, kFcbSize));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fcb + kFcbName), 11), "F2      DAT");
  EXPECT_EQ(fcb[kFcbDrive], searching[kFcbDrive]);
  EXPECT_EQ(0, memcmp(fcb + kFcbCurBlock, searching + kFcbCurBlock, kFcbSize - kFcbCurBlock));
}
