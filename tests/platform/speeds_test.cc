#include "platform/speeds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BaudCodes, EveryCodeRoundTripsAndOthersAre9600) {
  for (uint8_t code = 0; code < kBaudCodeCount; ++code) {
    EXPECT_TRUE(baud_code_runs_at(code, baud_code_speed(code)));
    if (code != 0 && code != 4) {
      EXPECT_EQ(baud_speed_code(baud_code_speed(code)), code);
    }
  }
  EXPECT_EQ(baud_code_speed(0), 45u);
  EXPECT_EQ(baud_code_speed(10), 2000u);
  EXPECT_EQ(baud_code_speed(15), 38400u);
  EXPECT_EQ(baud_code_speed(16), 9600u);
  EXPECT_EQ(baud_speed_code(57600), 13);
  EXPECT_EQ(baud_speed_code(0), 13);
}

// A device reports whole bits per second. The table's 45.5 and 134.5 are
// kept only where SET BAUD chose them; a device found at 45 or 134 (by
// --speed or before the start) shows as itself.
TEST(BaudCodes, ConfigBlockNamesWhatTheDeviceRunsAt) {
  const struct {
    uint8_t code_before;  // what the block said (13: nothing chosen yet)
    uint32_t bps;         // what the device reports
    uint8_t code;         // what the block says then
  } rows[] = {
      {13, 9600, 13},   {13, 38400, 15},  {13, 50, 1},
      {13, 57600, kAuxBaudOther}, {13, 115200, kAuxBaudOther}, {13, 12345, kAuxBaudOther},
      {13, 0, kAuxBaudOther},
      {13, 45, kAuxBaudOther},   // --speed 45 is not 45.5
      {13, 134, kAuxBaudOther},  // nor 134 134.5
      {13, 46, kAuxBaudOther},
      {0, 45, 0},  {0, 46, 0},    // SET BAUD 45.5, as the driver took it
      {4, 134, 4}, {4, 135, 4},   // SET BAUD 134.5
      {0, 50, 1},                 // set to another speed since
      {0, 47, kAuxBaudOther},
      {kAuxBaudOther, 45, kAuxBaudOther},
      {kAuxBaudOther, 1200, 8},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.code_before) + " at " + std::to_string(r.bps));
    uint8_t block[kAuxConfigSize] = {};
    block[kAuxBaudByte] = r.code_before;
    aux_config_set_speed(block, r.bps);
    EXPECT_EQ(block[kAuxBaudByte], r.code);
    if (r.code == kAuxBaudOther) {
      EXPECT_EQ(aux_config_speed(block), r.bps);
    }
    block[kAuxBaudByte] = 8;  // SET BAUD 1200 over it
    EXPECT_EQ(aux_config_speed(block), 1200u);
  }
}

}  // namespace
