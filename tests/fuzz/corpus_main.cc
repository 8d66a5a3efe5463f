// Runs a fuzz target's entry point over saved inputs, without the fuzzer:
// every file named, and every file in every directory named (in name
// order). The corpus thus serves as regression tests in the ordinary builds.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run_file(const std::string& path) {
  bool exists = false;
  std::string bytes = read_file(path, &exists);
  if (!exists) {
    fprintf(stderr, "%s: cannot read\n", path.c_str());
    return 1;
  }
  fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      fprintf(stderr, "%s: no such file or directory\n", arg.c_str());
      ++failures;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += run_file(arg);
      ++inputs;
      continue;
    }
    for (const std::string& name : list_dir(arg)) {
      failures += run_file(arg + "/" + name);
      ++inputs;
    }
  }
  fprintf(stderr, "%d inputs run\n", inputs);
  if (inputs == 0) {
    fprintf(stderr, "no inputs\n");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
