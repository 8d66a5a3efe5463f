// Whole SEND exchanges against a scripted receiver on the fake line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "display/display.h"
#include "link/link.h"
#include "send/send.h"
#include "send/send_file.h"
#include "support/packets.h"
#include "support/program_session.h"
#include "support/program_test.h"
#include "support/temp_dir.h"
#include "support/screen_model.h"

namespace fs = std::filesystem;

namespace {

// What the receiver does with one packet: the line it answers with, and
// keys the user types first (the answer then arrives on the next wait).
struct Reply {
  // Bytes put on the line for SEND to read. It may hold several packets one after another, and an
  // empty string is silence.
  std::string line;
  // When this is not empty, peer() types it and holds `line` back in rx.pending, so SEND meets the
  // key before the answer.
  std::string keys;
};

// The receiving host: acknowledges everything unless a test's hook says
// otherwise, and decodes the files as they arrive.
struct Receiver {
  // The first character is the packet length plus 32: '@' is 64, so 64 - 32 = 32. The last one is
  // the prefix asked for. Tests change either by building this string anew before send().
  std::string init = "@% @-#";  // longest packet 32
  // Each packet peer() saw, resends included, in order of sending. send() adds those still on the
  // line at the end.
  std::vector<TestPacket> log;
  std::map<std::string, std::string> files;  // completed, not discarded
  std::vector<std::string> discarded;
  // The file being received. `data` is cleared by the next F packet and not by Z, so after a
  // broken transfer it still holds what had arrived.
  std::string name, data;
  // The answer held back while typed keys are dealt with. peer() delivers it the next time it is
  // called with no new packet on the line.
  std::string pending;
  // Returning true replaces both the storing and the ACK, so a hook that wants the packet to count
  // as received must call take_in() itself. Returning false leaves the usual handling in place,
  // even if the hook changed something on the way.
  std::function<bool(const TestPacket&, Reply*)> hook;  // true: use *reply
};
// Global because peer() is passed to the fake line as a plain function and has no other way to
// reach the test's receiver. Assigning Receiver{} also drops the hook, so a hook has to be
// installed after such a reset, not before.
Receiver rx;

// Undoes the '#' prefix. "#M" gives 0x4D ^ 0x40 = 0x0D, and "##" gives '#'. Bit 7 is carried over:
// "#\xda" gives 0x9A and "#\xa3" gives 0xA3. A '#' with nothing after it is kept as it is. No
// other prefix is understood here, so tests that ask for one compare the raw packet data.
std::string decode(const std::string& d) {
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(d[i]);
    if (c == '#' && i + 1 < d.size()) {
      uint8_t e = static_cast<uint8_t>(d[++i]);
      // The quote is compared without bit 7, because 0xA3 is sent prefixed but unchanged. Flipping
      // bit 6 there would turn it into 0xE3.
      c = (e & 0x7F) == '#' ? e : static_cast<uint8_t>(((e & 0x7F) ^ 0x40) | (e & 0x80));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Only the answer to S carries data, the receiver's parameters. The ACK bears the packet's own
// number, so hooks can call this for whichever packet they are given.
Reply ack(const TestPacket& p) {
  return {make_packet('Y', p.seq, p.type == 'S' ? rx.init : ""), ""};
}
Reply no_answer() { return {"", "\r"}; }  // the user gives up waiting with RETURN

// S, B and E packets change nothing here. A Z packet files the data under the name from the last F
// packet, unless its data is "D", which tells the receiver to throw the file away.
void take_in(const TestPacket& p) {
  switch (p.type) {
    case 'F': rx.name = p.data; rx.data.clear(); break;
    case 'D': rx.data += decode(p.data); break;
    case 'Z':
      if (p.data == "D")
        rx.discarded.push_back(rx.name);
      else
        rx.files[rx.name] = rx.data;
      break;
  }
}

// Runs as the fake line's peer: takes what SEND has written since the last call and answers packet
// by packet. With nothing new it releases the pending answer, which is how a reply can come after
// a key typed during the same wait.
void peer() {
  std::vector<TestPacket> packets = split_packets(fake_line_take());
  if (packets.empty()) {
    fake_line_feed(rx.pending);
    rx.pending.clear();
    return;
  }
  for (const TestPacket& p : packets) {
    // Checked for every packet and before the hook, so a bad checksum fails even those tests that
    // look only at the packet types.
    EXPECT_TRUE(p.check_ok) << "packet " << p.type << " " << p.seq;
    rx.log.push_back(p);
    Reply r;
    if (!rx.hook || !rx.hook(p, &r)) {
      take_in(p);
      r = ack(p);
    }
    if (r.keys.empty()) {
      fake_line_feed(r.line);
    } else {
      fake_type(r.keys);
      // Stored even when empty, as for no_answer(), so that a later wait gets silence and not an
      // older answer.
      rx.pending = r.line;
    }
  }
}

class SendTest : public ProgramTest {
 protected:
  // Base setup comes first, then a fresh directory stands in for the drive, so each test sees just
  // the files it puts there. A test installs its hook after this, since rx is replaced here.
  void SetUp() override {
    ProgramTest::SetUp();
    dir = make_test_dir("send");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    dos_set_dta(dta);
    rx = Receiver{};
    fake_set_peer(peer);
  }
  void TearDown() override {
    ProgramTest::TearDown();
    // Drops the hook along with the log. Some hooks hold references to a test's local variables,
    // which are gone once the test has returned.
    rx = Receiver{};
    // With an error code given, a directory that cannot be removed does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void put(const std::string& name, const std::string& content) {
    // Binary mode keeps ^Z and CR as given. The stream is a temporary, so the file is closed, and
    // its content written out, before put() returns. An existing file of that name is replaced,
    // which lets loops reuse one name.
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }

  // What SEND does once its fields are read: the first search, then the
  // transfer. `spec` is NAME.EXT with '?' wildcards.
  void send(const std::string& spec) {
    // Name and extension are blank-padded fields of 8 and 3 characters, and `spec` has to fit
    // them. "A" becomes 'A' and ten blanks, and "?.TXT" therefore matches only names of one
    // character.
    memset(fcb + kFcbName, ' ', 11);
    fcb[kFcbDrive] = 0;
    size_t dot = spec.find('.');
    // Without a dot the whole spec is the name, as substr() up to npos takes everything, and the
    // extension stays blank.
    std::string n = spec.substr(0, dot), e = dot == std::string::npos ? "" : spec.substr(dot + 1);
    memcpy(fcb + kFcbName, n.data(), n.size());
    memcpy(fcb + kFcbExt, e.data(), e.size());
    transfer.group_mode = spec.find('?') != std::string::npos ? 0xFF : 0;
    // An ASSERT in a helper leaves only the helper. The test body goes on, so its later checks
    // fail as well when the file is not found.
    ASSERT_EQ(dos_search_first(fcb), kDosOk) << spec;
    if (transfer.group_mode) adopt_found_entry();
    ASSERT_TRUE(fake_run(send_transfer));
    // Packets sent after the last wait (an E packet) reached no peer yet.
    for (const TestPacket& p : split_packets(fake_line_take())) rx.log.push_back(p);
  }

  // One letter per packet, resends included. "SFDDZB" may thus mean two data packets or one sent
  // twice, and the tests look at sequence numbers or received data to tell these apart.
  std::string types() const {
    std::string t;
    for (const TestPacket& p : rx.log) t.push_back(p.type);
    return t;
  }
  std::vector<TestPacket> of_type(char type) const {
    std::vector<TestPacket> v;
    for (const TestPacket& p : rx.log)
      if (p.type == type) v.push_back(p);
    return v;
  }
  // The status word at the end, where the transfer left it.
  static bool ended_with(const std::string& word) {
    const std::string& c = fake_console();
    // ESC Y takes row and column, each plus 32: "#T" is row 3, column 52, and "' " is row 7,
    // column 0. The words are padded to 13 characters, so a shorter word covers a longer one. The
    // bell is read from the settings now, so a test must not change it between send() and this
    // check.
    const std::string tail = "\x1bY#T" + word + (settings.bell ? "\a\a" : "") + "\x1bY' ";
    return c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0;
  }
  // Searches all the output still held, so it shows that the text was written at some time, not
  // that it is still on the screen.
  static bool shown(const std::string& text) { return fake_console().find(text) != std::string::npos; }

  std::string dir;
};

// Lower-case letters need no prefix, so one byte is one character of packet data. The pattern
// repeats every 26 bytes, which does not divide 27, so swapped or repeated full packets of 27
// would show up in the comparison.
std::string text_of(size_t size) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST_F(SendTest, PlainTextGoesInPacketsOfTheLongestLength) {
  put("NOTE.TXT", text_of(130));
  send("NOTE.TXT");
  EXPECT_EQ(types(), "SFDDDDDZB");
  for (size_t i = 0; i < rx.log.size(); ++i) EXPECT_EQ(rx.log[i].seq, static_cast<int>(i));
  EXPECT_EQ(rx.log[0].data, kOurInit);
  EXPECT_EQ(rx.log[1].data, "NOTE.TXT");
  std::vector<size_t> lens;
  for (const TestPacket& p : of_type('D')) lens.push_back(p.data.size());
  // 4 * 27 = 108, and 130 - 108 leaves 22 for the last packet.
  EXPECT_EQ(lens, (std::vector<size_t>{27, 27, 27, 27, 22}));
  EXPECT_EQ(rx.files["NOTE.TXT"], text_of(130));
  EXPECT_EQ(transfer.state, 'C');
  // S, F, five D, Z and B make 9. The first packet is number 0, so the count ends one above the
  // last number.
  EXPECT_EQ(transfer.packet_count, 9);
  EXPECT_TRUE(shown("\x1bY%,\x1bKNOTE.TXT"));
  EXPECT_TRUE(ended_with("Completed    "));
  // The position is "#5" and the count is the 9 after it; this is not 59. The blanks fill the
  // field to five characters.
  EXPECT_TRUE(shown("\x1bY#59    \x1bY#TCompleted    "));  // the final count beside the word
}

// The 16-bit count wraps after 65535 packets; the field then shows the
// small number alone, not over the old digits.
TEST_F(SendTest, PacketCountAfterItsWrapLeavesNoOldDigits) {
  put("W", text_of(100));
  rx.hook = [](const TestPacket& p, Reply*) {
    // Set while D2 waits for its ACK, so D2 itself is still to be counted. Six packets follow from
    // there, D2 to B7: 65534 + 6 = 65540, which wraps to 4, the count expected at the end.
    if (p.type == 'D' && p.seq == 2) transfer.packet_count = 65534;  // as after 65,534 packets
    return false;
  };
  send("W");
  EXPECT_EQ(types(), "SFDDDDZB");
  EXPECT_TRUE(shown("\x1bY#565535"));
  EXPECT_TRUE(shown("\x1bY#50    \x1bY#T"));
  EXPECT_TRUE(shown("\x1bY#54    \x1bY#TCompleted    "));
}

// The host's greeting and prompt, already on the line when SEND starts,
// are not taken as a damaged answer to the Send-Init: each packet goes once.
TEST_F(SendTest, TextFromTheHostBeforeTheTransferIsDropped) {
  put("NOTE.TXT", text_of(60));
  fake_line_feed("Serving /srv/files\r\nhost> \r\nhost> ");
  send("NOTE.TXT");
  EXPECT_EQ(types(), "SFDDDZB");
  // Text taken for a damaged reply would cause a resend and be counted here.
  EXPECT_EQ(transfer.retry_count, 0);
  EXPECT_EQ(rx.files["NOTE.TXT"], text_of(60));
  EXPECT_TRUE(ended_with("Completed    "));
}

TEST_F(SendTest, NoBellWhenTheBellIsOff) {
  settings.bell = 0;
  put("A", "x");
  send("A");
  EXPECT_TRUE(ended_with("Completed    "));
  EXPECT_FALSE(shown("\a"));
}

TEST_F(SendTest, EveryByteArrivesOnceAndInOrder) {
  // 32 is the usual length here. 6 leaves two characters of data, just enough for one prefixed
  // byte, and 94 is the longest.
  for (int max_len : {32, 6, 94}) {
    // The sizes lie on and around multiples of the 128-byte record, where a byte is most easily
    // lost or sent twice, and include the empty file.
    for (size_t size : {0, 1, 127, 128, 129, 256, 257, 385}) {
      SCOPED_TRACE("max " + std::to_string(max_len) + ", size " + std::to_string(size));
      reset_program_state();
      fake_reset();
      fake_set_peer(peer);
      rx = Receiver{};
      rx.init = std::string(1, static_cast<char>(tochar(max_len))) + "% @-#";
      std::string content;
      // 37 is odd, so any 256 bytes in a row take each value once. Files of 256 bytes and more
      // therefore try every byte value.
      for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>((i * 37 + 11) % 256));
      // A ^Z at the end of the last record is dropped by design and would fail the comparison
      // below.
      if (size && content.back() == 0x1A) content.back() = 'e';
      put("BIN.DAT", content);
      send("BIN.DAT");
      EXPECT_EQ(rx.files["BIN.DAT"], content);
      EXPECT_EQ(types().substr(0, 2), "SF");
      EXPECT_EQ(types().substr(types().size() - 2), "ZB");
      // Needed because the lookup in rx.files creates an empty entry for a name that never came,
      // so comparing the content alone proves nothing for an empty file.
      if (size == 0) { EXPECT_EQ(types(), "SFZB"); }
      size_t longest = 0;
      for (const TestPacket& p : of_type('D')) {
        longest = std::max(longest, p.data.size());
        if (max_len == 6) { EXPECT_EQ(decode(p.data).size(), 1u); }
      }
      EXPECT_LE(longest, static_cast<size_t>(max_len - 4));
      // The longest packet must come to 89 or 90 characters here. The upper bound alone would also
      // accept needlessly short packets.
      if (max_len == 94 && size >= 128) { EXPECT_GE(longest, 89u); }
    }
  }
}

// Records are 128 bytes. With 127 letters and three ^Z, the first ^Z is byte 128 and so belongs to
// a full earlier record and is sent; the other two are the last record and are dropped. When a run
// is dropped at the start of a packet, that packet still goes out, with no data.
TEST_F(SendTest, TrailingCtrlZRunIsDroppedOnlyInTheLastRecord) {
  struct Case {
    const char* what;
    // Literals such as "a\x1a" "b" are split because a hex escape runs on over every hex digit,
    // and the b would become part of it.
    std::string content;
    std::string arrives;
    std::vector<std::string> d_data;  // when given, the D packets exactly
  } cases[] = {
      {"run at the end", "abc\x1a\x1a\x1a", "abc", {"abc"}},
      {"^Z followed by a byte", "a\x1a" "b", "a\x1a" "b", {"a#Zb"}},
      {"^Z in an earlier record is data", std::string(127, 'a') + "\x1a\x1a\x1a",
       std::string(127, 'a') + "\x1a", {}},
      {"run starts a packet", std::string(27, 'a') + "\x1a\x1a", std::string(27, 'a'),
       {std::string(27, 'a'), ""}},
      {"nothing but ^Z", std::string(100, '\x1a'), "", {""}},
      {"0x9A is not ^Z", "ab\x9a", "ab\x9a", {"ab#\xda"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_reset();
    fake_set_peer(peer);
    rx = Receiver{};
    put("Z.TXT", c.content);
    send("Z.TXT");
    EXPECT_EQ(rx.files["Z.TXT"], c.arrives);
    if (!c.d_data.empty()) {
      std::vector<std::string> d;
      for (const TestPacket& p : of_type('D')) d.push_back(p.data);
      EXPECT_EQ(d, c.d_data);
    }
  }
}

// CR becomes "#M" and 0x7F "#?". Bytes with bit 7 follow the same rule and keep the bit: 0x80
// becomes '#' 0xC0 and 0xFF becomes '#' 0xBF. 0xA3 is the quote with bit 7 set, so it is prefixed
// but not changed, while 0xC1 goes as it is.
TEST_F(SendTest, DataEncodingPrefixesControlsAndTheQuoteAndKeepsBit7) {
  put("E.BIN", std::string("A#\r\x7f\x80\xff\xa3\xc1", 8));
  send("E.BIN");
  ASSERT_EQ(of_type('D').size(), 1u);
  EXPECT_EQ(of_type('D')[0].data, std::string("A###M#?#\xc0#\xbf#\xa3\xc1"));
  EXPECT_TRUE(shown("\x1bY#T\nWarning - Non Ascii char"));
}

// A peer on a line of seven bits: it sees every byte without bit 7 and
// acknowledges every packet.
void seven_bit_peer() {
  std::string sent = fake_line_take();
  for (char& c : sent) c = static_cast<char>(c & 0x7F);
  for (const TestPacket& p : split_packets(sent)) fake_line_feed(ack(p).line);
}

// Under a parity setting the parity bit takes the place of bit 7 on the
// line: a file with such bytes arrives changed, so the transfer counts as
// failed, though every packet was acknowledged. The notice shows either way.
TEST_F(SendTest, BytesThatLoseBit7ToTheParityFailTheTransfer) {
  // The peer strips bit 7 in every case, even with no parity. The expected result thus depends on
  // the setting and the file's bytes, not on anything the receiver reports.
  struct Case {
    uint8_t parity;
    const char* content;
    bool failed;
    bool warned;
  };
  const Case cases[] = {
      {kParityNone, "caf\xc3\xa9", false, true},  {kParitySpace, "caf\xc3\xa9", true, true},
      {kParityEven, "caf\xc3\xa9", true, true},   {kParityOdd, "caf\xc3\xa9", true, true},
      {kParityMark, "caf\xc3\xa9", true, true},   {kParityEven, "plain", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parity) + " " + c.content);
    fake_reset();
    fake_set_peer(seven_bit_peer);
    settings.parity = c.parity;
    // Cleared by hand so that a failure in one case cannot pass for one in the next.
    command_failed = 0;
    put("U.TXT", c.content);
    send("U.TXT");
    // The status word says the exchange ran to its end. Only command_failed tells that the content
    // did not survive.
    EXPECT_TRUE(ended_with(kCompleted));
    EXPECT_EQ(command_failed, c.failed ? 1 : 0);
    EXPECT_EQ(shown("Warning - Non Ascii char"), c.warned);
  }
}

// A terminal that takes no frame during the whole transfer ends up with the
// screen byte for byte as one that took every update, cursor included, and
// gets each field once.
TEST_F(SendTest, HeldFramesEndOnTheSameScreen) {
  std::string data;
  // Every byte has bit 7 set, so the warning appears, and many need a prefix, which makes for
  // enough packets to tell single updates from held ones.
  for (int i = 0; i < 400; ++i) data.push_back(static_cast<char>(0x80 | (i * 7)));
  put("E.BIN", data);
  bool naked = false;
  auto nak_once = [&naked](const TestPacket& p, Reply* r) {
    // One NAK for D4 makes the retry count change once, so that field is compared too. `naked` has
    // to be cleared before the second run or the two runs would differ.
    if (p.type != 'D' || p.seq != 4 || naked) return false;
    naked = true;
    *r = {make_packet('N', p.seq), ""};
    return true;
  };
  rx.hook = nak_once;
  send("E.BIN");
  // Takes the output away, so that the second run is compared alone.
  const std::string every = fake_console_take();
  ASSERT_TRUE(naked);

  rx = Receiver{};
  naked = false;
  rx.hook = nak_once;
  fake_frames_held = true;
  send("E.BIN");
  const std::string held = fake_console_take();
  EXPECT_EQ(rx.files["E.BIN"], data);
  // The two byte streams differ by intent, so both are played into a screen model and the results
  // compared.
  EXPECT_EQ(ScreenModel::of(held).text(), ScreenModel::of(every).text());
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_GT(count(every, "\x1bY#T"), 20u) << "the status word, packet by packet";
  // The notice is placed by the same address followed by a line feed, one row below the word, so
  // this search finds both.
  EXPECT_EQ(count(held, "\x1bY#T"), 2u) << "the status word and the notice, once each";
  EXPECT_EQ(count(held, "Warning - Non Ascii char"), 1u);
  EXPECT_EQ(count(held, "\x1bY#5\n1    "), 1u) << "the retry count";
}

TEST_F(SendTest, PlainTextShowsNoWarning) {
  put("T", "plain");
  send("T");
  EXPECT_FALSE(shown("Warning"));
}

TEST_F(SendTest, PrefixIsTheOneTheReceiverAskedForWhenItCanServe) {
  const struct {
    std::string prefix, data;
  } cases[] = {
      {"&", "a&&#&M&AA\xa3"},
      {"A", "a&###M#AA#\xa3"},           // a letter: 0x01 and 'A' would both be "AA"
      {std::string(1, '\0'), "a&###M#AA#\xa3"},  // NUL would end every packet early
      {"\x1b", "a&###M#AA#\xa3"},
      {"\xa3", "a&###M#AA#\xa3"},        // bit 7 is no part of the prefix
  };
  // The file is a & # CR 0x01 A 0xA3. With '&' granted, '&' is doubled, CR and 0x01 become "&M"
  // and "&A", and '#' and 0xA3 go plain. In the other cases '#' is used, so '#' is doubled and
  // 0xA3 is prefixed.
  for (const auto& c : cases) {
    rx = Receiver{};
    fake_set_peer(peer);
    rx.init = "@% @-" + c.prefix;
    // Split before the A, which would otherwise be read as a digit of the hex escape.
    put("Q", "a&#\r\x01" "A\xa3");
    send("Q");
    ASSERT_EQ(of_type('D').size(), 1u);
    EXPECT_EQ(of_type('D')[0].data, c.data) << "prefix 0x" << std::hex << int(uint8_t(c.prefix[0]));
    EXPECT_TRUE(ended_with("Completed    "));
  }
}

// 60 letters take three packets (27 + 27 + 6), so the total is S, then 3, 5 and 3 packets for the
// files, then B: 13. The numbers run on from file to file. Names go out in upper case whatever the
// case on disk.
TEST_F(SendTest, GroupSendsEveryMatchInNameOrderUnderOneSendInit) {
  put("c.txt", "third");
  put("A.TXT", "first");
  put("b.txt", text_of(60));
  put("D.DOC", "not sent");
  send("????????.TXT");
  EXPECT_EQ(types(), "SFDZFDDDZFDZB");
  std::vector<std::string> names;
  for (const TestPacket& p : of_type('F')) names.push_back(p.data);
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT"}));
  EXPECT_EQ(rx.files["A.TXT"], "first");
  EXPECT_EQ(rx.files["B.TXT"], text_of(60));
  EXPECT_EQ(rx.files["C.TXT"], "third");
  EXPECT_EQ(transfer.packet_count, 13);
  for (size_t i = 0; i < rx.log.size(); ++i) EXPECT_EQ(rx.log[i].seq, static_cast<int>(i));
  EXPECT_TRUE(shown("\x1bY#513"));
  EXPECT_EQ(transfer.group_mode, 0);
  EXPECT_TRUE(ended_with("Completed    "));
}

// Other tests depend on this form: a file put as "N" must be looked up as "N.", and plain "N"
// would quietly give an empty string.
TEST_F(SendTest, FileWithoutExtensionIsAnnouncedWithATrailingDot) {
  put("README", "r");
  send("README");
  EXPECT_EQ(of_type('F')[0].data, "README.");
}

TEST_F(SendTest, SendInitIsTriedSixteenTimes) {
  put("A", "x");
  // Each RETURN ends one wait, so the number of S packets is the number of tries.
  rx.hook = [](const TestPacket&, Reply* r) {
    *r = no_answer();
    return true;
  };
  send("A");
  EXPECT_EQ(types(), std::string(16, 'S'));
  EXPECT_TRUE(shown("\x1bY& ?Unable to receive an acknowledgement from the host"));
  EXPECT_EQ(transfer.state, 'A');
  EXPECT_TRUE(ended_with("Failed       "));
}

TEST_F(SendTest, OtherPacketsAreTriedFiveTimes) {
  for (char silent_at : {'F', 'D', 'Z', 'B'}) {
    SCOPED_TRACE(silent_at);
    fake_reset();
    fake_set_peer(peer);
    rx = Receiver{};
    static char type;
    type = silent_at;
    rx.hook = [](const TestPacket& p, Reply* r) {
      if (p.type != type) return false;
      *r = no_answer();
      return true;
    };
    put("A", "x");
    send("A");
    EXPECT_EQ(of_type(silent_at).size(), 5u);
    // send() also logs what was written after the last wait, so this shows that no E or B packet
    // follows the failure.
    EXPECT_EQ(rx.log.back().type, silent_at);
    EXPECT_TRUE(shown("?Unable to receive an acknowledgement from the host"));
    EXPECT_TRUE(ended_with("Failed       "));
  }
}

TEST_F(SendTest, NakForTheNextNumberAcknowledgesInDataNotInSendInit) {
  put("N", text_of(40));
  static bool s_nakked, d_nakked;
  s_nakked = d_nakked = false;
  rx.hook = [](const TestPacket& p, Reply* r) {
    // F, Z and B packets also pick d_nakked here, but the next line turns them away before it is
    // set.
    bool& nakked = p.type == 'S' ? s_nakked : d_nakked;
    if ((p.type != 'S' && p.type != 'D') || nakked) return false;
    nakked = true;
    if (p.type == 'D') take_in(p);  // the receiver got it and asks for the next
    *r = {make_packet('N', (p.seq + 1) % 64), ""};
    return true;
  };
  send("N");
  // S answered by NAK 1 is sent again; the first D answered by NAK 3 is
  // taken as acknowledged, and the second D follows.
  EXPECT_EQ(types(), "SSFDDZB");
  EXPECT_EQ(rx.files["N."], text_of(40));
  // Both NAKs are counted, although only the one for S led to a resend.
  EXPECT_EQ(transfer.retry_count, 2);
  EXPECT_TRUE(shown("\x1bY#5\n2"));
  EXPECT_TRUE(ended_with("Completed    "));
}

TEST_F(SendTest, NakForTheCurrentNumberResendsAndStaleRepliesAreWaitedPast) {
  put("R", "data");
  static int replies;
  replies = 0;
  // The first D is answered by a NAK for its own number; the second by a
  // late ACK of the F packet, a NAK and an ACK for numbers that are neither
  // this nor the next, then the real ACK.
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'D' || replies >= 2) return false;
    // The first copy of D is not taken in, as a receiver that sends a NAK has not kept it. Storing
    // it would put "data" into the file twice.
    if (replies++ == 0) {
      *r = {make_packet('N', p.seq), ""};
      return true;
    }
    take_in(p);
    *r = {make_packet('Y', p.seq - 1) + make_packet('N', (p.seq + 5) % 64) +
              make_packet('Y', (p.seq + 1) % 64) + make_packet('Y', p.seq),
          ""};
    return true;
  };
  send("R");
  EXPECT_EQ(types(), "SFDDZB");
  EXPECT_EQ(rx.files["R."], "data");
  EXPECT_EQ(transfer.retry_count, 1);  // only the NAK for the packet itself
  EXPECT_TRUE(ended_with("Completed    "));
}

TEST_F(SendTest, EveryAckSentTwiceSendsEveryPacketOnce) {
  put("T", text_of(100));
  rx.hook = [](const TestPacket& p, Reply* r) {
    take_in(p);
    *r = ack(p);
    // The spare ACK is still unread when the next packet is sent, so from then on each wait first
    // meets the ACK of the packet before. Resending on it would double all the later traffic.
    r->line += r->line;
    return true;
  };
  send("T");
  EXPECT_EQ(types(), "SFDDDDZB");
  EXPECT_EQ(rx.files["T."], text_of(100));
  EXPECT_EQ(transfer.retry_count, 0);
  EXPECT_TRUE(ended_with("Completed    "));
}

TEST_F(SendTest, OneStaleAckStartsNoResendCascade) {
  put("C", text_of(100));
  static bool stale_sent;
  stale_sent = false;
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'D' || p.seq != 3 || stale_sent) return false;
    stale_sent = true;
    take_in(p);
    *r = {make_packet('Y', 2) + make_packet('Y', 3), ""};
    return true;
  };
  send("C");
  std::string seqs;
  for (const TestPacket& p : rx.log) seqs += p.type + std::to_string(p.seq) + " ";
  EXPECT_EQ(seqs, "S0 F1 D2 D3 D4 D5 Z6 B7 ");
  EXPECT_EQ(rx.files["C."], text_of(100));
}

TEST_F(SendTest, ErrorPacketEndsTheTransferWithItsText) {
  put("A", "x");
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'F') return false;
    *r = {make_packet('E', p.seq, "Disk is write protected"), ""};
    return true;
  };
  send("A");
  // SEND answers an E packet with nothing: neither B nor an E of its own follows.
  EXPECT_EQ(types(), "SF");
  EXPECT_TRUE(shown("\x1bY& Disk is write protected"));
  EXPECT_EQ(transfer.state, 'A');
  EXPECT_TRUE(ended_with("Failed       "));
}

TEST_F(SendTest, UnexpectedPacketTypeEndsTheTransferSilently) {
  put("A", "x");
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'D') return false;
    *r = {make_packet('Q', p.seq), ""};
    return true;
  };
  send("A");
  EXPECT_EQ(types(), "SFD");
  // This address is row 6, column 0, where the other failures write their message. It must never
  // be used here.
  EXPECT_FALSE(shown("\x1bY& "));
  EXPECT_TRUE(ended_with("Failed       "));
}

// Interrupts typed by the user while a reply is awaited.
TEST_F(SendTest, CtrlXDuringDataSkipsTheFile) {
  put("A", text_of(100));
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'D' || p.seq != 2) return false;
    // The packet is stored as usual, so the file has begun to arrive and the "D" in the Z packet
    // has something to discard.
    take_in(p);
    *r = {ack(p).line, "\x18"};
    return true;
  };
  send("A");
  EXPECT_EQ(types(), "SFDZB");
  EXPECT_EQ(of_type('Z')[0].data, "D");
  EXPECT_EQ(rx.discarded, std::vector<std::string>{"A."});
  EXPECT_TRUE(shown("\x1bY#T\nFile interrupt: OK  "));
  EXPECT_TRUE(ended_with("Interrupted  "));
}

TEST_F(SendTest, CtrlXDuringSendInitDoesNotInterruptTheFile) {
  put("A", text_of(100));
  rx.hook = [](const TestPacket& p, Reply* r) {
    // The key comes while the ACK of S is awaited, before a file is under way, and is not
    // remembered for the file that follows.
    if (p.type != 'S') return false;
    *r = {ack(p).line, "\x18"};
    return true;
  };
  send("A");
  EXPECT_EQ(rx.files["A."], text_of(100));
  EXPECT_TRUE(ended_with("Completed    "));
}

TEST_F(SendTest, CtrlXAfterFailedTriesLeavesZTheTriesThatRemain) {
  put("A", text_of(100));
  static int d_tries;
  d_tries = 0;
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type == 'D' && p.seq == 2) {
      *r = {"", ++d_tries == 2 ? "\x18\r" : "\r"};
      return true;
    }
    if (p.type == 'Z') {
      *r = no_answer();
      return true;
    }
    return false;
  };
  send("A");
  // Two tries went to D, so three of the five remain for Z.
  EXPECT_EQ(types(), "SFDDZZZ");
  for (const TestPacket& z : of_type('Z')) {
    // D2 was never acknowledged, so the number has not moved on and Z takes it over.
    EXPECT_EQ(z.seq, 2);
    EXPECT_EQ(z.data, "D");
  }
  EXPECT_TRUE(ended_with("Failed       "));
}

TEST_F(SendTest, CtrlZDuringAGroupStopsAfterTheCurrentFile) {
  put("A.TXT", text_of(100));
  put("B.TXT", "b");
  put("C.TXT", "c");
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'D' || p.seq != 2) return false;
    take_in(p);
    *r = {ack(p).line, "\x1a"};
    return true;
  };
  send("?.TXT");
  EXPECT_EQ(types(), "SFDZB");
  EXPECT_EQ(of_type('Z')[0].data, "D");
  EXPECT_TRUE(shown("File group interrupt: OK  "));
  EXPECT_TRUE(ended_with("Interrupted  "));
  EXPECT_EQ(transfer.group_mode, 0);
}

TEST_F(SendTest, CtrlXInAGroupGoesOnWithTheNextFile) {
  put("A.TXT", text_of(100));
  put("B.TXT", "b");
  rx.hook = [](const TestPacket& p, Reply* r) {
    if (p.type != 'D' || p.seq != 2) return false;
    take_in(p);
    *r = {ack(p).line, "\x18"};
    return true;
  };
  send("?.TXT");
  EXPECT_EQ(types(), "SFDZFDZB");
  EXPECT_EQ(rx.discarded, std::vector<std::string>{"A.TXT"});
  EXPECT_EQ(rx.files["B.TXT"], "b");
  const std::string& c = fake_console();
  // The erasure is looked for after the notice, because the same sequence earlier in the output
  // would prove nothing.
  size_t ack_at = c.find("File interrupt: OK  ");
  ASSERT_NE(ack_at, std::string::npos);
  EXPECT_NE(c.find("\x1bY#T\n\x1bK", ack_at), std::string::npos);  // erased for the next file
  // The word follows the end of the whole group, so one skipped file does not make it
  // "Interrupted".
  EXPECT_TRUE(ended_with("Completed    "));
}

// Interrupts asked for by the receiver in the data of a D packet's ACK.
TEST_F(SendTest, ReceiverAsksToSkipInTheAckData) {
  struct Case {
    // Only a single X (skip this file) or Z (stop the group) is a request. Other data, even if it
    // starts with X, is an ordinary ACK, and all four data packets of A.TXT go out.
    std::string ack_data;
    std::string types;
    std::vector<std::string> received;
    const char* word;
  } cases[] = {
      {"X", "SFDZFDZB", {"B.TXT"}, "Completed    "},
      {"Z", "SFDZB", {}, "Interrupted  "},
      {"XY", "SFDDDDZFDZB", {"A.TXT", "B.TXT"}, "Completed    "},  // not a request
      {"Q", "SFDDDDZFDZB", {"A.TXT", "B.TXT"}, "Completed    "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack_data);
    fake_reset();
    fake_set_peer(peer);
    rx = Receiver{};
    static std::string data;
    data = c.ack_data;
    put("A.TXT", text_of(100));
    put("B.TXT", "b");
    rx.hook = [](const TestPacket& p, Reply* r) {
      if (p.type != 'D' || p.seq != 2) return false;
      take_in(p);
      *r = {make_packet('Y', p.seq, data), ""};
      return true;
    };
    send("?.TXT");
    EXPECT_EQ(types(), c.types);
    std::vector<std::string> got;
    for (auto& [name, content] : rx.files) got.push_back(name);
    EXPECT_EQ(got, c.received);
    if (c.ack_data == "X" || c.ack_data == "Z") { EXPECT_EQ(of_type('Z')[0].data, "D"); }
    // The notice belongs to keys typed by the user; a receiver's request is obeyed without it.
    EXPECT_FALSE(shown("interrupt: OK"));
    EXPECT_TRUE(ended_with(c.word));
  }
}

TEST_F(SendTest, FileThatCannotBeOpenedEndsTheTransfer) {
  int fd = open((dir + "/BIG").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 2^32 bytes is one more than a 32-bit size can hold. The file is only given its length and
  // nothing is written into it.
  ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);  // too large for an FCB
  close(fd);
  send("BIG");
  // The file is opened after the Send-Init is acknowledged, so S has gone out and the E packet
  // takes number 1.
  EXPECT_EQ(types(), "SE");
  EXPECT_EQ(of_type('E')[0].data, "?Unable to open file");
  EXPECT_EQ(of_type('E')[0].seq, 1);
  EXPECT_TRUE(shown("\x1bY& ?Unable to open file"));
  EXPECT_TRUE(ended_with("Failed       "));
}

TEST_F(SendTest, FileThatShrinksWhileSentIsNotSentWrong) {
  put("S", text_of(300));
  static std::string path;
  path = dir + "/S";
  rx.hook = [](const TestPacket& p, Reply*) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and the hook has to return a
    // bool.
    if (p.type == 'D' && p.seq == 2) { EXPECT_EQ(truncate(path.c_str(), 100), 0); }
    return false;
  };
  send("S");
  std::string types_sent = types();
  EXPECT_EQ(types_sent.back(), 'E');
  EXPECT_EQ(types_sent.find('Z'), std::string::npos);
  // The next packet's data is read while the receiver takes the last one;
  // the failed read is reported once, after that packet's acknowledgement.
  EXPECT_EQ(std::count(types_sent.begin(), types_sent.end(), 'E'), 1);
  EXPECT_EQ(rx.log.back().seq, next_seq(of_type('D').back().seq));
  EXPECT_EQ(rx.log.back().data, "?Unable to read file");
  // rx.data and not rx.files, since no Z packet came to complete the file. What arrived must be an
  // exact beginning of the original.
  EXPECT_EQ(rx.data, text_of(300).substr(0, rx.data.size()));  // nothing wrong arrived
  EXPECT_TRUE(shown("\x1bY& ?Unable to read file"));
  EXPECT_TRUE(ended_with("Failed       "));
}

TEST_F(SendTest, FileThatGrowsWhileSentIsSentAtItsOpeningSize) {
  put("G", text_of(200));
  static std::string path;
  path = dir + "/G";
  rx.hook = [](const TestPacket& p, Reply*) {
    // The file grows from 200 to 300 bytes while its first packet is awaiting the answer. 200 is
    // 72 bytes into the second record, so the end has to come from the size at opening and not
    // from a full record.
    if (p.type == 'D' && p.seq == 2) std::ofstream(path, std::ios::app) << std::string(100, '+');
    return false;
  };
  send("G");
  EXPECT_EQ(rx.files["G."], text_of(200));
  EXPECT_TRUE(ended_with("Completed    "));
}

// Calls the encoder directly, with no exchange, since the value is set here as no Send-Init would.
// Each CR takes two characters, so 2 is the least that holds a byte, and 300 of them overfill any
// packet up to the limit of 90.
TEST_F(SendTest, SendMaxLenOutsideTheEncoderRangeIsKeptInside) {
  for (uint8_t max_len : {0, 3, 200}) {
    SCOPED_TRACE(max_len);
    link_params.send_max_len = max_len;
    std::memset(encode_buffer, 0, sizeof encode_buffer);
    put("L", std::string(300, '\r'));
    memcpy(fcb + kFcbName, "L          ", 11);
    ASSERT_TRUE(open_send_file());
    ASSERT_EQ(encode_file_data(), Encode::kData);
    EXPECT_GE(outgoing.next_data_len, 2);
    EXPECT_LE(outgoing.next_data_len, 90);
    dos_close(fcb);
  }
}

// SEND as typed at the prompt.
TEST_F(SendTest, CommandRefusalsSendNothing) {
  put("A.TXT", "a");
  struct Case {
    const char* keys;
    const char* shown;
  } cases[] = {
      {"send nothing.txt\r", "\r\n?Unable to find file\r\n?Not confirmed"},
      {"send a,b\r", "\r\n?Illegal input file spec\r\n?Not confirmed"},
      {"send a.txt b.txt\r", "\r\n?Not confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    fake_reset();
    fake_set_peer(peer);
    rx = Receiver{};
    const std::string out = program_session(c.keys);
    EXPECT_NE(out.find(std::string(c.shown) + kPromptLine), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1bH\x1bJ"), std::string::npos);  // the screen stays as it was
    EXPECT_TRUE(rx.log.empty());
    // The log holds whole packets that the peer was given; this also catches stray bytes on the
    // line.
    EXPECT_EQ(fake_line_sent(), "");
  }
}

TEST_F(SendTest, CommandSendsAGroupThenASingleFile) {
  put("one.txt", "1");
  put("two.txt", "2");
  put("three.doc", "3");
  // Keys typed during a transfer are taken by its waits: the second
  // command is typed once the first transfer ends.
  rx.hook = [](const TestPacket& p, Reply*) {
    // Number 7 is the B of the first transfer only: S0 F1 D2 Z3 F4 D5 Z6 B7. The second transfer
    // ends with B4, so the command is not typed again.
    if (p.type == 'B' && p.seq == 7) fake_type("send THREE.DOC\r");
    return false;
  };
  const std::string out = program_session("send *.txt\r");
  EXPECT_EQ(types(), "SFDZFDZBSFDZB");
  std::vector<std::string> names;
  for (const TestPacket& p : of_type('F')) names.push_back(p.data);
  EXPECT_EQ(names, (std::vector<std::string>{"ONE.TXT", "TWO.TXT", "THREE.DOC"}));
  EXPECT_EQ(rx.files["ONE.TXT"], "1");
  EXPECT_EQ(rx.files["TWO.TXT"], "2");
  EXPECT_EQ(rx.files["THREE.DOC"], "3");
  const std::string done = "\x1bY#TCompleted    \a\a\x1bY' " + kPromptLine;
  size_t first = out.find(done);
  ASSERT_NE(first, std::string::npos);
  // The search starts one past the first match, so both transfers must have ended with the word,
  // the bell and a new prompt.
  EXPECT_NE(out.find(done, first + 1), std::string::npos);
  EXPECT_EQ(out.find("?Not confirmed"), std::string::npos);
}

}  // namespace
