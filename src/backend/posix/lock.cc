// The lock files other serial programs honour, beside the flock: a file
// LCK..NAME in the lock directory holding the owner's PID, in ASCII, ten
// characters right-aligned and a newline (a 4-byte binary PID is read as
// well). A device whose lock file names a living process is refused; a
// stale one (its process gone, or its PID since given to a newer process)
// is replaced. Where no lock directory is writable only the flock
// guards the device.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/posix/posix.h"
#include "backend/posix/testing.h"

namespace {

const char* const kLockDirs[] = {"/run/lock", "/var/lock", nullptr};
const char* const* lock_dirs = kLockDirs;

// Our own lock file while we hold one, "" otherwise; unlinked from signal
// handlers as well, so it is a fixed buffer.
char own_lock[PATH_MAX];

// LCK.. and the device's name below /dev with '/' as '_', else its last
// component; a symbolic link counts as the device it names. False for a pty
// in the usual lock directories: its number goes to the next pty made at
// once, so a lock file on it would refuse somebody else's new pty.
bool lock_name(const char* device, char* name, size_t size) {
  char real[PATH_MAX];
  const char* path = realpath(device, real) ? real : device;
  if (lock_dirs == kLockDirs && strncmp(path, "/dev/pts/", 9) == 0) return false;
  const char* base = strncmp(path, "/dev/", 5) == 0 ? path + 5 : strrchr(path, '/');
  if (!base) base = path;
  if (*base == '/') ++base;
  if (snprintf(name, size, "LCK..%s", base) >= static_cast<int>(size)) return false;
  for (char* c = name + 5; *c; ++c)
    if (*c == '/') *c = '_';
  return true;
}

// Slack for the whole seconds of the clocks compared below.
constexpr long kClockSlack = 2;

// A whole small file of /proc into `text`; false when it cannot be read.
bool read_proc(const char* path, char* text, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// When the process `pid` started, in seconds of the wall clock; -1 when
// unknown. The start time is the 22nd field of its stat, after the
// parenthesised name, in clock ticks since the boot.
long process_started(long pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  if (!read_proc(path, text, sizeof text)) return -1;
  const char* c = strrchr(text, ')');
  if (!c) return -1;
  for (int field = 2; field < 22 && c; ++field) c = strchr(c + 1, ' ');
  if (!c) return -1;
  const unsigned long long ticks = strtoull(c + 1, nullptr, 10);
  char stat[4096];
  if (!read_proc("/proc/stat", stat, sizeof stat)) return -1;
  const char* boot = strstr(stat, "\nbtime ");
  const long hz = sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return -1;
  return strtol(boot + 7, nullptr, 10) + static_cast<long>(ticks / static_cast<unsigned long long>(hz));
}

// The PID a lock file names: 0 when there is no file, -1 when it names none.
// `written` gets the file's time of change.
long read_lock(const char* path, long* written) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  *written = fstat(fd, &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n == 4) {
    int32_t pid;
    memcpy(&pid, text, sizeof pid);
    return pid > 0 ? pid : -1;
  }
  if (n <= 0) return -1;
  text[n] = '\0';
  long pid = 0;
  const char* c = text;
  while (*c == ' ') ++c;
  if (*c < '0' || *c > '9') return -1;
  while (*c >= '0' && *c <= '9' && pid < 100000000L) pid = pid * 10 + (*c++ - '0');
  while (*c == ' ' || *c == '\n') ++c;
  return *c == '\0' && pid > 0 ? pid : -1;
}

// The lock file's owner is running: the PID is in use, by a process that
// started before the file was written (a later one got the PID of an owner
// that ended without removing its file).
bool held(long pid, long written) {
  if (pid <= 0 || pid == getpid()) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const long started = process_started(pid);
  return started < 0 || written < 0 || started <= written + kClockSlack;
}

// Writes our lock file as `path`, whole or not at all: a temporary file in
// the same directory, linked to its name. False when the name is taken.
bool write_lock(const char* dir, const char* path) {
  char temp[PATH_MAX];
  if (snprintf(temp, sizeof temp, "%s/LTMP.%d", dir, static_cast<int>(getpid())) >= static_cast<int>(sizeof temp))
    return true;  // no room for the name: the flock alone
  unlink(temp);
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  char text[16];
  int len = snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  bool written = write(fd, text, static_cast<size_t>(len)) == len;
  close(fd);
  bool taken = false;
  if (written && link(temp, path) == 0)
    snprintf(own_lock, sizeof own_lock, "%s", path);
  else
    taken = written && errno == EEXIST;
  unlink(temp);
  return !taken;
}

bool lock_refuse(const char* who, const char* device, long pid, const char* path) {
  if (who) fprintf(stderr, "%s: %s: in use by process %ld (lock file %s)\n", who, device, pid, path);
  return false;
}

}  // namespace

void tty_set_lock_dirs(const char* const* dirs) { lock_dirs = dirs ? dirs : kLockDirs; }

bool tty_lock_device(const char* who, const char* device) {
  tty_remove_lock();
  char name[NAME_MAX + 1];
  if (!lock_name(device, name, sizeof name)) return true;
  char path[PATH_MAX];
  const char* writable = nullptr;
  long written;
  for (const char* const* dir = lock_dirs; *dir; ++dir) {
    if (snprintf(path, sizeof path, "%s/%s", *dir, name) >= static_cast<int>(sizeof path)) continue;
    const long pid = read_lock(path, &written);
    if (held(pid, written)) return lock_refuse(who, device, pid, path);
    if (pid != 0) unlink(path);  // stale: its process is gone, or it names none
    if (!writable && access(*dir, W_OK) == 0) writable = *dir;
  }
  if (!writable) return true;
  snprintf(path, sizeof path, "%s/%s", writable, name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (write_lock(writable, path)) return true;
    // Somebody wrote one meanwhile.
    const long pid = read_lock(path, &written);
    if (held(pid, written)) return lock_refuse(who, device, pid, path);
    unlink(path);
  }
  return true;
}

void tty_remove_lock() {
  if (own_lock[0] == '\0') return;
  unlink(own_lock);
  own_lock[0] = '\0';
}
