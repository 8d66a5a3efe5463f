// The lock files other serial programs honour, beside the flock: a file
// LCK..NAME in the lock directory holding the owner's PID, in ASCII, ten
// characters right-aligned and a newline (a 4-byte binary PID is read as
// well, and so is a text PID followed by more, as some programs write their
// name and user after it). A device whose lock file names a living process
// is refused, and so is one whose lock file cannot be read (another user's);
// a stale one (its process gone, or its PID since given to a newer process)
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

// What a lock file says: no file, no PID in it, a PID, or that it could not
// be read.
constexpr long kLockNone = 0;
constexpr long kLockNoPid = -1;
constexpr long kLockUnreadable = -2;

struct LockRead {
  long pid;          // the PID it names, or a kLock value above
  long written;      // the file's time of change, -1 unknown
  const char* call;  // kLockUnreadable: the call that failed, and its errno
  int error;
};

LockRead read_lock(const char* path) {
  LockRead got = {kLockNoPid, -1, nullptr, 0};
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {kLockNone, -1, nullptr, 0};
    return {kLockUnreadable, -1, "open", errno};
  }
  struct stat st;
  got.written = fstat(fd, &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  if (n < 0) got = {kLockUnreadable, -1, "read", errno};
  close(fd);
  if (n <= 0) return got;
  if (n == 4) {
    int32_t pid;
    memcpy(&pid, text, sizeof pid);
    if (pid > 0) got.pid = pid;
    return got;
  }
  text[n] = '\0';
  long pid = 0;
  const char* c = text;
  while (*c == ' ') ++c;
  if (*c < '0' || *c > '9') return got;
  while (*c >= '0' && *c <= '9' && pid < 100000000L) pid = pid * 10 + (*c++ - '0');
  // Whatever follows the number: a newline, or a program's name and user.
  if (pid > 0 && (*c < '0' || *c > '9')) got.pid = pid;
  return got;
}

// The lock file's owner is running: the PID is in use, by a process that
// started before the file was written (a later one got the PID of an owner
// that ended without removing its file). A file we cannot read may well be
// held: it counts as held.
bool held(const LockRead& lock) {
  if (lock.pid == kLockUnreadable) return true;
  const long pid = lock.pid, written = lock.written;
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

bool lock_refuse(const char* who, const char* device, const LockRead& lock, const char* path) {
  if (!who) return false;
  if (lock.pid == kLockUnreadable)
    fprintf(stderr, "%s: %s: in use (lock file %s: %s: %s)\n", who, device, path, lock.call, strerror(lock.error));
  else
    fprintf(stderr, "%s: %s: in use by process %ld (lock file %s)\n", who, device, lock.pid, path);
  return false;
}

// The lock file `name` (LCK..X) of a lock directory that holds the device
// against us, its path in `path`; its pid is kLockNone when none does.
// `unlink_stale` removes the stale ones met on the way; `writable` (when
// given) gets the first writable lock directory.
LockRead lock_holder(const char* name, bool unlink_stale, char* path, size_t size, const char** writable) {
  for (const char* const* dir = lock_dirs; *dir; ++dir) {
    if (snprintf(path, size, "%s/%s", *dir, name) >= static_cast<int>(size)) continue;
    const LockRead lock = read_lock(path);
    if (held(lock)) return lock;
    if (lock.pid != kLockNone && unlink_stale) unlink(path);  // stale: its process is gone, or it names none
    if (writable && !*writable && access(*dir, W_OK) == 0) *writable = *dir;
  }
  return {kLockNone, -1, nullptr, 0};
}

}  // namespace

void tty_set_lock_dirs(const char* const* dirs) { lock_dirs = dirs ? dirs : kLockDirs; }

bool tty_lock_device(const char* who, const char* device) {
  tty_remove_lock();
  char name[NAME_MAX + 1];
  if (!lock_name(device, name, sizeof name)) return true;
  char path[PATH_MAX];
  const char* writable = nullptr;
  LockRead lock = lock_holder(name, true, path, sizeof path, &writable);
  if (lock.pid != kLockNone) return lock_refuse(who, device, lock, path);
  if (!writable) return true;
  snprintf(path, sizeof path, "%s/%s", writable, name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (write_lock(writable, path)) return true;
    // Somebody wrote one meanwhile.
    lock = read_lock(path);
    if (held(lock)) return lock_refuse(who, device, lock, path);
    unlink(path);
  }
  return true;
}

bool tty_report_lock_holder(const char* who, const char* device) {
  char name[NAME_MAX + 1];
  if (!lock_name(device, name, sizeof name)) return false;
  char path[PATH_MAX];
  const LockRead lock = lock_holder(name, false, path, sizeof path, nullptr);
  if (lock.pid != kLockNone) lock_refuse(who, device, lock, path);
  return lock.pid != kLockNone;
}

void tty_remove_lock() {
  if (own_lock[0] == '\0') return;
  unlink(own_lock);
  own_lock[0] = '\0';
}
