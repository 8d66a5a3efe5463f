/*
 * Gives a benchmark a fresh program state, a temporary directory as drive 0 and repeatable file
 * contents. fresh_program comes first, since it makes the directory that put_file and read_file
 * build their paths from; later calls keep that directory and its files. bench_disk_close removes
 * it at the end.
 */
#include "bench_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

std::string make_content(Content kind, size_t size) {
  std::string s;
  s.reserve(size);
  if (kind == Content::kText) {
    static const char kLine[] = "Quodle-86 sends this line of plain text, packet after packet.";
    size_t i = 0;
    while (s.size() < size) {
      // The sentence has 61 characters but a line takes 62, so each line starts one character
      // further into it.
      s.push_back(kLine[i % (sizeof kLine - 1)]);
      // CR LF goes in only when both bytes fit; otherwise text fills the last byte, and the size
      // comes out exact.
      if (++i % 62 == 0 && s.size() + 2 <= size) s += "\r\n";
    }
    return s;
  }
  uint32_t x = 86;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>(x >> 23));
  }
  // A trailing ^Z would be dropped by the sender, as on the disk it came from.
  if (size && s.back() == 0x1A) s.back() = 0;
  return s;
}

const char* content_label(Content kind) { return kind == Content::kText ? "text" : "binary"; }

void fresh_program(BenchDisk* disk) {
  reset_program_state();
  fake_reset();
  files_reset();
  if (disk->dir.empty()) {
    disk->dir = make_test_dir("bench");
    if (disk->dir.empty()) {
      perror("quodle_bench: mkdtemp");
      abort();
    }
  }
  if (!files_map_drive(0, disk->dir.c_str())) abort();
  dos_set_dta(dta);
}

void bench_disk_close(BenchDisk* disk) {
  files_reset();
  std::error_code ec;
  if (!disk->dir.empty()) fs::remove_all(disk->dir, ec);
  // An empty dir makes the next fresh_program create a new directory.
  disk->dir.clear();
}

void put_file(const BenchDisk& disk, const std::string& name, const std::string& content) {
  std::ofstream(disk.dir + "/" + name, std::ios::binary) << content;
}

std::string read_file(const BenchDisk& disk, const std::string& name) {
  std::ifstream in(disk.dir + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void set_fcb_name(const std::string& name_ext) {
  memset(fcb, 0, kFcbSize);
  memset(fcb + kFcbName, ' ', 11);
  // Without a dot the whole text is the name. Parts longer than 8 and 3 characters are cut;
  // BIG.DAT gives BIG, five blanks and DAT.
  const size_t dot = name_ext.find('.');
  const std::string name = name_ext.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name_ext.substr(dot + 1);
  memcpy(fcb + kFcbName, name.data(), name.size() < 8 ? name.size() : 8);
  memcpy(fcb + kFcbExt, ext.data(), ext.size() < 3 ? ext.size() : 3);
}
