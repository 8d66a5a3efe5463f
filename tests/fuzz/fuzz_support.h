// Shared pieces of the fuzz targets: a cursor over the input, checks that
// abort with a message (so that the fuzzer records the input), and a
// private temporary directory per process for the file services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  bool empty() const { return pos >= size; }
  size_t left() const { return size - pos; }
  // The next byte, 0 once the input is used up.
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  // At most n further bytes.
  std::string take(size_t n);
  std::string rest() { return take(left()); }
};

// The packets with a right checksum in what the program sent, in order.
// Unlike split_packets, bytes that start no packet (an SOH as end-of-line
// or padding, a cut packet) are stepped over one at a time; a packet holds
// no SOH.
struct TestPacket;
std::vector<TestPacket> good_packets(const std::string& sent);

[[noreturn]] void fuzz_fail(const char* condition, const std::string& detail);
#define FUZZ_CHECK(cond, detail)              \
  do {                                        \
    if (!(cond)) fuzz_fail(#cond, (detail));  \
  } while (0)

// Program state at its defaults, an empty fake script, no open files, and
// the record buffer as the DTA, as at start-up.
void start_program();

// A directory of this process's own, removed when the process ends.
const std::string& fuzz_root();
// Removes `path` and everything under it (links are removed, not followed).
void remove_tree(const std::string& path);
// An empty directory at `path`, whatever was there before.
void fresh_dir(const std::string& path);
// The file's bytes; *exists (when given) tells whether it could be read.
std::string read_file(const std::string& path, bool* exists = nullptr);
void write_file(const std::string& path, const std::string& bytes);
// Names in the directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
std::string join(const std::vector<std::string>& names);
// Bytes as text with non-printable ones as \xNN, for messages.
std::string printable(const std::string& bytes);

// A drive directory laid with traps: beside it "outside/" holding one file,
// and in it a subdirectory SUB and links to outside/, to the file there and
// to a name not yet there. check_link_traps then checks that nothing
// outside changed, SUB is still empty, no link was retargeted (one may have
// been replaced by an ordinary file of its name) and every other entry is
// an ordinary file.
void make_link_traps(const std::string& dir, const std::string& outside);
void check_link_traps(const std::string& dir, const std::string& outside);

// The bytes a data field stands for under the control prefix `quote`,
// decoded apart from the program (an oracle for its decoder and encoder).
void decode_data(const std::string& d, uint8_t quote, std::string* out);
