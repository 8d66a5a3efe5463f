// Temporary directories and files for the tests, made under $TMPDIR when it
// is set (else /tmp), so that a run can be kept off a small or shared /tmp.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

// $TMPDIR when set and not empty, else /tmp.
inline std::string test_temp_base() {
  const char* base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Makes a new directory BASE/quodle-NAME-XXXXXX and gives its path; "" when
// mkdtemp fails (the caller's ASSERT shows it).
inline std::string make_test_dir(const char* name) {
  std::string path = test_temp_base() + "/quodle-" + name + "-XXXXXX";
  return mkdtemp(path.data()) ? path : std::string();
}

// Makes and opens a new file BASE/quodle-NAME-XXXXXX: its descriptor, with
// its path in *path; -1 when mkstemp fails.
inline int make_test_file(const char* name, std::string* path) {
  *path = test_temp_base() + "/quodle-" + name + "-XXXXXX";
  return mkstemp(path->data());
}
