// Shared set-up of the benchmarks: the program's state at its defaults on
// the fake backend, a temporary directory as the default drive, and file
// contents of a known kind.
#pragma once

#include <cstddef>
#include <string>

// Plain text (printable lines ending in CR LF) or every byte value in a
// pseudo-random order, as the two ends of what the data encoding sees.
enum class Content : int { kText = 0, kBinary = 1 };

std::string make_content(Content kind, size_t size);
const char* content_label(Content kind);

// A temporary directory mapped as drive 0; removed by bench_disk_close.
struct BenchDisk {
  std::string dir;
};

// Program state back to its defaults, an empty fake script, drive 0 on
// `disk` (made on the first call) and the DTA where start-up puts it.
void fresh_program(BenchDisk* disk);
void bench_disk_close(BenchDisk* disk);

void put_file(const BenchDisk& disk, const std::string& name, const std::string& content);
// The file's bytes, or an empty string when it cannot be read.
std::string read_file(const BenchDisk& disk, const std::string& name);

// Puts NAME.EXT into fcb (drive 0, blank-filled), as the file field does.
void set_fcb_name(const std::string& name_ext);
