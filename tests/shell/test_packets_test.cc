/*
 * Pins packet framing to fixed byte strings, then splits two joined packets back into their
 * fields.
 */
#include "support/packets.h"

#include <gtest/gtest.h>

// The test helpers must frame exactly like the worked examples.
TEST(TestPackets, FramesLikeWorkedExamples) {
  // LEN 0x23, SEQ 0x20 and 'Y' 0x59 sum to 156; (156 + 2) & 63 is 30, and adding 32 gives 0x3E.
  EXPECT_EQ(make_packet('Y', 0), std::string("\x01\x23\x20\x59\x3E\x0D"));
  EXPECT_EQ(make_packet('N', 5), std::string("\x01\x23\x25\x4E\x38\x0D"));
  EXPECT_EQ(make_packet('D', 1, "Hello"), std::string("\x01\x28\x21\x44Hello\x23\x0D"));
  auto ps = split_packets(make_packet('S', 0, kOurInit) + make_packet('Y', 3));
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].type, 'S');
  EXPECT_EQ(ps[0].data, kOurInit);
  EXPECT_TRUE(ps[0].check_ok);
  EXPECT_EQ(ps[1].seq, 3);
}
