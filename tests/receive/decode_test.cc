// Decoding received data into the file, the end of the file, and what a
// failed transfer leaves on the disk.
#include <cerrno>
#include <string>
#include <vector>

#include "backend/posix/testing.h"
#include "display/display.h"
#include "receive/receive.h"
#include "support/receive_host.h"

namespace {

const std::string kErrorLine = "\x1bY& ";

// Every byte value, in an order that puts control bytes, prefixes and
// bytes with bit 7 next to each other.
std::string mixed_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return s;
}

TEST_F(ReceiveTest, FileIsTheDataAndOneCtrlZ) {
  // 127 bytes fill the last record with the ^Z; 128 need a second record.
  for (size_t size : {0, 1, 127, 128, 129, 256}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    const std::string data = mixed_bytes(size);
    play(one_file("DATA.BIN", data));
    receive();
    EXPECT_EQ(snapshots().back().state, 'C');
    std::string got = file("DATA.BIN");
    EXPECT_EQ(got.size(), size + 1);
    EXPECT_EQ(got, data + "\x1a");
  }
}

TEST_F(ReceiveTest, DecodingOfEachForm) {
  struct Row {
    std::string received;
    std::string stored;
  };
  const Row rows[] = {
      {"A", "A"},
      {"#M", "\r"},
      {std::string("#@"), std::string(1, '\0')},
      {"#?", "\x7f"},
      {"##", "#"},              // the prefix stands for itself
      {"#\xA3", "\xA3"},        // ... and keeps its bit 7
      {"#\xCD", "\x8D"},        // a control byte with bit 7
      {"\xA3", "\xA3"},         // bit 7 set: not a prefix
      {"\xE9", "\xE9"},
      {"\x1A", "\x1A"},         // a ^Z inside the data is an ordinary byte
      {"#Z", "\x1A"},
  };
  std::string received, stored;
  for (const Row& r : rows) {
    received += r.received;
    stored += r.stored;
  }
  play({host('S', 0, kHostInit), host('F', 1, "FORMS"), host('D', 2, received), host('Z', 3), host('B', 4)});
  receive();
  EXPECT_EQ(file("FORMS"), stored + "\x1a");
}

TEST_F(ReceiveTest, LonePrefixAtTheEndOfTheData) {
  play({host('S', 0, kHostInit), host('F', 1, "LONE"), host('D', 2, "AB#"), host('D', 3, "CD"), host('Z', 4),
        host('B', 5)});
  receive();
  EXPECT_EQ(file("LONE"), "AB@CD\x1a");
}

TEST_F(ReceiveTest, EndOfFileDataDiscardsOnlyForD) {
  struct Row {
    std::string z_data;
    std::string left;
  };
  const Row rows[] = {{"D", "<missing>"}, {"d", "kept\x1a"}, {"DD", "kept\x1a"}, {"", "kept\x1a"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.z_data);
    TearDown();
    SetUp();
    play(one_file("Z.TXT", "kept", r.z_data));
    receive();
    EXPECT_EQ(file("Z.TXT"), r.left);
    EXPECT_EQ(snapshots().back().state, 'C');
  }
}

// A transfer that fails in state D without a failed write: the file is
// closed; DISCARD deletes it, KEEP keeps every byte of every data packet
// acknowledged, also those of a last record not yet full (or full and not
// yet written), and no ^Z.
TEST_F(ReceiveTest, FailureInDataStateReleasesTheFile) {
  struct Case {
    const char* what;
    std::vector<Step> tail;
  };
  const Case cases[] = {
      {"E packet", {host('E', 9, "Host gave up")}},
      {"unexpected type", {host('Q', 9)}},
      {"try limit", std::vector<Step>(6, keys("\r"))},
  };
  for (size_t size : {50, 128, 200}) {
    const std::string data = mixed_bytes(size);
    const std::vector<std::string> d = encode_data(data);
    for (const Case& c : cases) {
      for (uint8_t incomplete : {1, 0}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, " + c.what + (incomplete ? " DISCARD" : " KEEP"));
        TearDown();
        SetUp();
        settings.incomplete = incomplete;
        std::vector<Step> steps{host('S', 0, kHostInit), host('F', 1, "PART.BIN")};
        for (size_t i = 0; i < d.size(); ++i) steps.push_back(host('D', 2 + static_cast<int>(i), d[i]));
        steps.insert(steps.end(), c.tail.begin(), c.tail.end());
        play(steps);
        receive();
        EXPECT_EQ(snapshots().back().state, 'A');
        EXPECT_FALSE(incoming.open);
        EXPECT_EQ(types().find('E'), std::string::npos);  // nothing is reported to the host
        EXPECT_EQ(file("PART.BIN"), incomplete ? "<missing>" : data);
      }
    }
  }
}

}  // namespace

namespace {

// A write that fails: the sender gets an E packet numbered like the packet
// being handled (which is not acknowledged), the user the reason; the file
// is closed, and deleted under DISCARD or kept with its whole records and
// no ^Z under KEEP.
TEST_F(ReceiveTest, FailedWrites) {
  struct Case {
    const char* what;
    size_t size;        // bytes of 'a', sent 90 to a packet: D2, D3, ...
    int good_records;   // writes that succeed before the failure
    int error;
    std::string last_answers;
    std::string message;
  };
  const Case cases[] = {
      {"second record, in D4", 300, 1, ENOSPC, "Y3, E4 ?Unable to receive data", "?Disk full"},
      {"first record, in D3", 300, 0, ENOSPC, "Y2, E3 ?Unable to receive data", "?Disk full"},
      {"the ^Z record, at Z4", 100, 0, ENOSPC, "Y3, E4 ?Unable to receive data", "?Disk full"},
      {"the record after a full one, at Z4", 128, 1, ENOSPC, "Y3, E4 ?Unable to receive data", "?Disk full"},
      {"another failure", 300, 1, EIO, "Y3, E4 ?Unable to receive data", "Record length exceeds size of buffer"},
  };
  for (const Case& c : cases) {
    for (uint8_t incomplete : {1, 0}) {
      SCOPED_TRACE(std::string(c.what) + (incomplete ? " DISCARD" : " KEEP"));
      TearDown();
      SetUp();
      settings.incomplete = incomplete;
      files_inject_write_fault(c.good_records, c.error);
      play(one_file("FULL.BIN", std::string(c.size, 'a')));
      receive();
      const std::string all = answers();
      EXPECT_EQ(all.substr(all.size() - c.last_answers.size()), c.last_answers);
      EXPECT_NE(screen.find(kErrorLine + c.message), std::string::npos);
      EXPECT_NE(screen.find(kFailed), std::string::npos);
      EXPECT_FALSE(incoming.open);
      EXPECT_EQ(file("FULL.BIN"), incomplete ? "<missing>" : std::string(128 * c.good_records, 'a'));
    }
  }
}

}  // namespace
