// The bundled host as the line: finding the quodle-host executable and the
// directory it serves, created when missing. Nothing here starts it; the
// line does (line.cc), with the path and directory found here.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/quodle86/options.h"
#include "backend/quodle86/terminal.h"

namespace {

constexpr char kHostProgram[] = "quodle-host";
// Below XDG_DATA_HOME, and below HOME when that is unset.
constexpr char kDataPart[] = "/quodle86/host";
constexpr char kHomePart[] = "/.local/share/quodle86/host";
// Directories made for the host are the user's own: they hold the files
// the user transfers.
constexpr mode_t kDirMode = 0700;

// DIR/quodle-host into `out` when that is a regular file we may run.
bool try_candidate(const char* dir, size_t dir_len, char* out, size_t size) {
  if (dir_len == 0) {  // an empty PATH entry is the current directory
    dir = ".";
    dir_len = 1;
  }
  int n = snprintf(out, size, "%.*s/%s", static_cast<int>(dir_len), dir, kHostProgram);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  struct stat st;
  return stat(out, &st) == 0 && S_ISREG(st.st_mode) && access(out, X_OK) == 0;
}

// Joins `base` and `part` into `out`; false after a message when too long.
bool join(const char* base, const char* part, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s", base, part);
  if (n >= 0 && static_cast<size_t>(n) < size) return true;
  fprintf(stderr, "quodle86: %s%s: the path is too long\n", base, part);
  return false;
}

// A relative XDG_DATA_HOME is not taken, as with an unset one.
bool xdg_usable(const char* xdg_data_home) { return xdg_data_home && xdg_data_home[0] == '/'; }

// The home directory is never made for the host's directory: a system
// user's HOME=/nonexistent stays as it is. False after a message.
bool home_is_there(const char* home) {
  struct stat st;
  if (stat(home, &st) != 0) {
    fprintf(stderr, "quodle86: HOME %s: stat: %s; give --host-dir DIR for the bundled host's files\n",
            home, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "quodle86: HOME %s: not a directory; give --host-dir DIR for the bundled host's files\n",
            home);
    return false;
  }
  return true;
}

}  // namespace

bool bundled_host_find(const char* exe_dir, const char* path_list, char* found, size_t size) {
  if (exe_dir && try_candidate(exe_dir, strlen(exe_dir), found, size)) return true;
  if (path_list) {
    for (const char* p = path_list;; ++p) {
      const char* end = strchrnul(p, ':');
      if (try_candidate(p, static_cast<size_t>(end - p), found, size)) return true;
      if (*end == '\0') break;
      p = end;
    }
  }
  fprintf(stderr, "quodle86: cannot find %s: looked in %s and on PATH (%s); install it there, "
          "or give --line\n", kHostProgram, exe_dir ? exe_dir : "(the program's directory is unknown)",
          path_list ? path_list : "not set");
  return false;
}

bool bundled_host_default_dir(const char* xdg_data_home, const char* home, char* dir, size_t size) {
  if (xdg_usable(xdg_data_home)) return join(xdg_data_home, kDataPart, dir, size);
  if (home && home[0] != '\0') return join(home, kHomePart, dir, size);
  fprintf(stderr, "quodle86: neither XDG_DATA_HOME nor HOME is set: give --host-dir DIR\n");
  return false;
}

bool make_directories(const char* dir) {
  char path[PATH_MAX];
  if (!join(dir, "", path, sizeof path)) return false;
  size_t len = strlen(path);
  for (size_t i = 1; i <= len; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    if (path[i - 1] == '/') continue;  // a doubled or trailing slash
    char kept = path[i];
    path[i] = '\0';
    if (mkdir(path, kDirMode) != 0 && errno != EEXIST) {
      fprintf(stderr, "quodle86: %s: mkdir: %s\n", path, strerror(errno));
      return false;
    }
    path[i] = kept;
  }
  struct stat st;
  if (stat(dir, &st) != 0) {
    fprintf(stderr, "quodle86: %s: stat: %s\n", dir, strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "quodle86: %s: not a directory\n", dir);
    return false;
  }
  return true;
}

bool bundled_host_prepare(LineSpec* spec) {
  static char program[PATH_MAX];
  static char dir[PATH_MAX];
  char exe[PATH_MAX];
  const char* exe_dir = nullptr;
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash) {
      *(slash == exe ? slash + 1 : slash) = '\0';
      exe_dir = exe;
    }
  }
  if (!bundled_host_find(exe_dir, getenv("PATH"), program, sizeof program)) return false;
  if (spec->serve_dir) {
    if (!join(spec->serve_dir, "", dir, sizeof dir)) return false;
  } else {
    const char* xdg = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    if (!bundled_host_default_dir(xdg, home, dir, sizeof dir)) return false;
    if (!xdg_usable(xdg) && !home_is_there(home)) return false;
  }
  if (!make_directories(dir)) return false;
  spec->command = program;
  spec->serve_dir = dir;
  return true;
}
