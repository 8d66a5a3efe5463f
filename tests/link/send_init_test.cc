#include "link/link.h"

#include "support/packets.h"
#include "support/program_test.h"

namespace {

class SendInitTest : public ProgramTest {};

TEST_F(SendInitTest, OurDataNeverChanges) {
  link_params.send_eol = 0x0A;  // SET END-OF-LINE changes the send side only
  link_params.send_max_len = 50;
  uint8_t dest[8] = {};
  EXPECT_EQ(send_init_data(dest), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 6), bytes({0x7E, 0x25, 0x20, 0x40, 0x2D, 0x23}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 6), kOurInit);
  EXPECT_EQ(dest[6], 0);
}

struct Fields {
  uint8_t max_len, npad, padchar, eol, quote;
  bool operator==(const Fields&) const = default;
};

Fields current() {
  return {link_params.send_max_len, link_params.send_npad, link_params.send_padchar,
          link_params.send_eol, link_params.send_quote};
}

struct InitCase {
  const char* what;
  std::string data;
  Fields expected;
};

// Every case starts from values an earlier exchange left, so that a field
// left out visibly keeps its value.
TEST_F(SendInitTest, OtherSidesDataTakenFieldByField) {
  const Fields before = {40, 2, 'x', 0x0A, '&'};
  const InitCase cases[] = {
      {"empty", "", before},
      {"max length only", "~", {94, 2, 'x', 0x0A, '&'}},
      {"timeout is skipped", "~\x7f", {94, 2, 'x', 0x0A, '&'}},
      {"three fields", "5% ", {21, 0, 'x', 0x0A, '&'}},
      {"all six", "~% @-#", {94, 0, 0, 0x0D, '#'}},
      {"nine: the rest ignored", "~% @-#XYZ", {94, 0, 0, 0x0D, '#'}},
      {"pad J is LF, eol '*' is LF", "^%#J*&", {62, 3, 0x0A, 0x0A, '&'}},
      {"blank eol is NUL", "^% \xCA $", {62, 0, 0x0A, 0, '$'}},
      {"max length above 94 counts as 94", "\x7f", {94, 2, 'x', 0x0A, '&'}},
      {"max length 255 (unchar of 0x1F) as 94", "\x1f", {94, 2, 'x', 0x0A, '&'}},
      {"max length below 6 counts as 6", "%", {6, 2, 'x', 0x0A, '&'}},
      {"max length 0", " ", {6, 2, 'x', 0x0A, '&'}},
      {"max length 6 kept", "&", {6, 2, 'x', 0x0A, '&'}},
  };
  for (const InitCase& c : cases) {
    link_params.send_max_len = before.max_len;
    link_params.send_npad = before.npad;
    link_params.send_padchar = before.padchar;
    link_params.send_eol = before.eol;
    link_params.send_quote = before.quote;
    apply_init_data(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<uint16_t>(c.data.size()));
    EXPECT_TRUE(current() == c.expected) << c.what;
  }
}

// A prefix must be a printable character that no encoded control character
// (prefix, then '?' to '_') can be mistaken for; any other is taken as '#',
// and bit 7 never belongs to it.
TEST_F(SendInitTest, UnusablePrefixIsTakenAsHashAndBit7IsDropped) {
  const struct {
    uint8_t sent, taken;
  } cases[] = {
      {'!', '!'}, {'>', '>'}, {'`', '`'}, {'~', '~'}, {'&', '&'},
      {' ', '#'}, {0x00, '#'}, {0x1B, '#'}, {0x7F, '#'}, {'?', '#'},
      {'@', '#'}, {'A', '#'}, {'_', '#'},
      {0xA3, '#'}, {0xA6, '&'}, {0xC1, '#'}, {0xFF, '#'},
  };
  for (const auto& c : cases) {
    link_params.send_quote = '&';
    const uint8_t data[6] = {'~', '%', ' ', '@', '-', c.sent};
    apply_init_data(data, 6);
    EXPECT_EQ(link_params.send_quote, c.taken) << "sent 0x" << std::hex << int(c.sent);
  }
}

}  // namespace
