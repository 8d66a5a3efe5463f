// What the parts of quodle86's backend (src/backend/quodle86/) share: the
// console on stdin/stdout (console.h), the line (line.h), the waits above
// them (wait.h), the bundled host and the program's start and end. They
// build on the shared parts in backend/posix/posix.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/posix/posix.h"
#include "backend/quodle86/console.h"
#include "backend/quodle86/line.h"
#include "backend/quodle86/options.h"
#include "backend/quodle86/start.h"
#include "backend/quodle86/wait.h"

// ---- bundled.cc ----
// The bundled host's executable: quodle-host in `exe_dir` (the program's
// own directory; nullptr when unknown), else in the first directory of
// `path_list` (PATH) that has one. False after a message saying where it
// looked.
bool bundled_host_find(const char* exe_dir, const char* path_list, char* found, size_t size);
// The directory the bundled host serves by default: XDG_DATA_HOME/quodle86/host
// when that is an absolute path, else HOME/.local/share/quodle86/host.
// False after a message when neither is set.
bool bundled_host_default_dir(const char* xdg_data_home, const char* home, char* dir, size_t size);
// Creates `dir` and its missing parents (mode 0700; existing ones are left
// as they are). False after a message naming the directory, the call and
// its error.
bool make_directories(const char* dir);
// For a kBundled spec: finds the executable (beside /proc/self/exe, then on
// PATH) into spec->command and settles and creates spec->serve_dir; a
// missing HOME is not made (nor anything below it). False after a message.
bool bundled_host_prepare(LineSpec* spec);
