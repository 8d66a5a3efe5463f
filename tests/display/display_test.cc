#include "display/display.h"

#include <cstring>

#include "support/program_test.h"

namespace {

class DisplayTest : public ProgramTest {};

TEST_F(DisplayTest, TransferScreenClearsAndDrawsTheFrame) {
  record_left = 5;
  record_ptr = dta + 123;
  transfer_screen();
  EXPECT_EQ(fake_console(),
            "\x1bH\x1bJ"  // clear
            "\x1bH"       // home
            "\r\n                PELWA/Tobrick Heath/Zenith Z-100 Quodle-86 V1.20"  // row 1, column 16
            "\r\n\r\nNumber of packets:   "                                       // row 3
            "\r\nNumber of retries:   "                                           // row 4
            "\r\nFile name ");                                                    // row 5
  EXPECT_EQ(record_left, 128);
  EXPECT_EQ(record_ptr, dta);
}

TEST_F(DisplayTest, FieldPositions) {
  struct {
    const char* what;
    void (*go)();
    std::string seq;
  } cases[] = {
      {"packet field, row 3 column 21", goto_packet_field, "\x1bY#5"},
      {"status field, row 3 column 52", goto_status_field, "\x1bY#T"},
      {"retry field, row 4 column 21", goto_retry_field, "\x1bY#5\n"},
      {"notice field, row 4 column 52", goto_notice_field, "\x1bY#T\n"},
      {"file name, row 5 column 12, erased", goto_file_name, "\x1bY%,\x1bK"},
      {"error line, row 6", goto_error_line, "\x1bY& "},
      {"park position, row 7", goto_park_position, "\x1bY' "},
      {"debug line, row 8", goto_debug_line, "\x1bY( "},
  };
  for (auto& c : cases) {
    c.go();
    EXPECT_EQ(fake_console_take(), c.seq) << c.what;
  }
}

// Each notice erases what a longer one left: "File interrupt: OK  " over
// "Warning - Non Ascii char" must not read "File interrupt: OK  char".
TEST_F(DisplayTest, NoticeFieldTextsEraseTheRestOfTheField) {
  transfer.interrupt_flag = 'X';
  show_interrupt_ack();
  EXPECT_EQ(fake_console_take(), "\x1bY#T\nFile interrupt: OK  \x1bK");
  transfer.interrupt_flag = 'Z';
  show_interrupt_ack();
  EXPECT_EQ(fake_console_take(), "\x1bY#T\nFile group interrupt: OK  \x1bK");
  clear_interrupt_ack();
  EXPECT_EQ(fake_console_take(), "\x1bY#T\n\x1bK");
  show_nonascii_warning();
  EXPECT_EQ(fake_console_take(), "\x1bY#T\nWarning - Non Ascii char\x1bK");
}

// The count fields share their rows with the status and notice fields, so a
// count is blank-filled to five columns rather than erased to the line end.
TEST_F(DisplayTest, CountCoversTheDigitsOfALongerOne) {
  struct {
    uint16_t value;
    const char* text;
  } cases[] = {{0, "0    "}, {11, "11   "}, {9999, "9999 "}, {65535, "65535"}};
  for (auto c : cases) {
    print_count(c.value);
    EXPECT_EQ(fake_console_take(), c.text);
  }
}

TEST_F(DisplayTest, PrintDecimal) {
  struct {
    uint16_t value;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {32768, "32768"}, {65535, "65535"}};
  for (auto c : cases) {
    print_decimal(c.value);
    EXPECT_EQ(fake_console_take(), c.text);
  }
}

TEST_F(DisplayTest, ErrorPacketTextAtTheErrorLine) {
  const char text[] = "Can't open #M#J file";  // control prefixes are not decoded
  memcpy(packet_data, text, sizeof text - 1);
  pkt_len = sizeof text - 1;
  show_error_packet();
  EXPECT_EQ(transfer.state, 'A');
  // The rest of the line is erased: no tail of a longer earlier text stays.
  EXPECT_EQ(fake_console_take(), std::string("\x1bY& ") + text + "\x1bK");

  print_packet_text();
  EXPECT_EQ(fake_console_take(), std::string("\r\n") + text);

  pkt_len = 0;
  show_error_packet();
  EXPECT_EQ(fake_console_take(), "\x1bY& \x1bK");

  show_error_text("?Disk full");
  EXPECT_EQ(fake_console_take(), "\x1bY& ?Disk full\x1bK");
}

// A length beyond what a packet holds never reads past packet_data.
TEST_F(DisplayTest, PacketTextIsBoundedByThePacketStorage) {
  memset(packet_data, 'e', kPacketDataSize);
  pkt_len = 500;
  print_packet_text();
  EXPECT_EQ(fake_console_take(), "\r\n" + std::string(kMaxPacketData, 'e'));
}

// On a transfer screen the status word, the counts and the notice are held
// while the console takes no frame; the next frame writes each field whose
// latest value differs from what the terminal shows, in the order of their
// last changes, so that the cursor ends where the last change left it.
TEST_F(DisplayTest, AFrameWritesWhatChangedSinceTheLastInTheOrderOfChange) {
  transfer_screen();
  fake_console_take();
  fake_frames_held = true;
  show_status(kSending);
  show_packet_count(1);
  show_status(kWaiting);
  show_packet_count(2);
  show_retry_count(0);
  show_status(kSending);
  EXPECT_EQ(fake_console_take(), "") << "nothing goes out while no frame is due";
  ASSERT_TRUE(fake_frame_tick());
  EXPECT_EQ(fake_console_take(), "\x1bY#52    \x1bY#5\n0    \x1bY#TSending .....");

  show_status(kWaiting);
  show_status(kSending);
  show_nonascii_warning();
  ASSERT_TRUE(fake_frame_tick());
  EXPECT_EQ(fake_console_take(), "\x1bY#T\nWarning - Non Ascii char\x1bK") << "the status came back to what is shown";
  show_nonascii_warning();
  ASSERT_TRUE(fake_frame_tick());
  EXPECT_EQ(fake_console_take(), "");
  EXPECT_FALSE(fake_frame_tick()) << "nothing held";

  // The end writes what is still held, due or not; after it a field goes out at once.
  show_packet_count(3);
  transfer_screen_end();
  EXPECT_EQ(fake_console_take(), "\x1bY#53    ");
  show_status(kCompleted);
  EXPECT_EQ(fake_console_take(), "\x1bY#TCompleted    ");

  // A new screen shows nothing of the old one: every field is written again.
  transfer_screen();
  fake_console_take();
  show_packet_count(3);
  transfer_screen_end();
  EXPECT_EQ(fake_console_take(), "\x1bY#53    ");
}

}  // namespace
