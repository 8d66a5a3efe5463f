// The directory side of the DOS-style file services: the drive table, the
// policy, and the 8.3 view of each drive's directory. Each drive is a host
// directory held open by a descriptor; every name is resolved relative to it
// with the *at() calls, never through a path, and never through a symbolic
// link. A search reads the directory once into a sorted table of 8.3 names
// and answers search-next from it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/posix/files_internal.h"
#include "backend/posix/testing.h"

using namespace files_posix;

namespace {

int drive_fd[kDrives] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
bool drive0_mapped;  // drive 0 set explicitly (else the current directory)

FilesPolicy policy = kProgramFiles;

// Directory reads so far, for the tests that show a search reads once.
uint32_t directory_reads;

// Temporary names tried before a create gives up.
constexpr int kTempTries = 16;
unsigned next_temp;  // numbers the temporary names

// The 8.3 form a directory entry is served under: its own name when it fits
// 8.3, else (when the policy serves aliases) its alias. *real tells which.
bool served_form(const char* host, uint8_t* form, bool* real) {
  *real = names_from_host(host, form);
  return *real || (policy.serve_aliases && names_alias(host, form));
}

// Calls visit(name, d_type) for every entry of the directory; false when it
// cannot be read. A fresh descriptor is opened so the drive's own keeps no
// reading position.
template <typename Visit>
bool for_each_entry(int dfd, Visit visit) {
  ++directory_reads;
  int fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  while (dirent* ent = readdir(dir)) visit(ent->d_name, ent->d_type);
  closedir(dir);
  return true;
}

// A search reads its drive's directory once: the 8.3 names that match go
// into this table in 8.3 order, and search-next answers from it. Each entry
// also keeps the directory's own name behind its 8.3 name, so that opening a
// file found needs no further look through the directory either.
//
// 16384 names cover any directory a person serves in one read. A directory
// with more matching names is served all the same, in further reads of as
// many names each, every one going on after the last name of the one before.
constexpr int kTableEntries = 16384;
// Room for the names that are not their 8.3 name as it stands (lower case,
// long names): 32 bytes a name on average. Where they need more, the table
// ends before the first name without room, and the rest come in the next
// read of the directory. (A name that still finds none, where several
// share an 8.3 name, is looked for in the directory when it is opened.)
constexpr uint32_t kTableNameBytes = 512 * 1024;
// An entry's name_at when its name is its 8.3 name (nothing stored), and
// when the name found no room.
constexpr uint32_t kOwnName = 0xFFFFFFFF;
constexpr uint32_t kNoRoom = 0xFFFFFFFE;

// Which of several names behind one 8.3 name is opened: the first in byte
// order of those that are it in another case, else of those it is an alias
// of; the lower the better.
enum : uint8_t { kRankNone = 0, kRankReal = 1, kRankAlias = 2 };

struct TableEntry {
  uint8_t form[kFormLen];
  uint8_t rank;     // of the name kept
  uint32_t name_at; // offset in names[], or kOwnName, kNoRoom
};

struct SearchTable {
  bool valid;
  bool aliases;                  // filled with aliases (the policy's)
  uint8_t drive;
  uint8_t pattern[kFormLen];     // upper case
  bool from_start;               // else the names after `after` only
  uint8_t after[kFormLen];
  bool complete;                 // no matching name beyond the table's last
  int count;
  uint32_t names_used;
  TableEntry entries[kTableEntries];
  char names[kTableNameBytes];
};
SearchTable table;

int form_compare(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, kFormLen); }

// The table's entry of `form`, or null.
TableEntry* table_find(const uint8_t* form) {
  TableEntry* end = table.entries + table.count;
  TableEntry* e = std::lower_bound(table.entries, end, form, [](const TableEntry& t, const uint8_t* f) {
    return form_compare(t.form, f) < 0;
  });
  return (e != end && form_compare(e->form, form) == 0) ? e : nullptr;
}

// True when the table holds the search of `pattern` on `drive` as far as
// the name after `after`.
bool table_covers(uint8_t drive, const uint8_t* pattern, const uint8_t* after) {
  return table.valid && table.drive == drive && table.aliases == policy.serve_aliases &&
         form_compare(table.pattern, pattern) == 0 &&
         (table.from_start || form_compare(after, table.after) >= 0);
}

bool regular_entry(int dfd, const char* name, unsigned char type) {
  if (type == DT_REG) return true;
  struct stat st;
  return type == DT_UNKNOWN && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Keeps `name` for the entry when it ranks before the name kept so far.
void offer_name(TableEntry* e, const char* name, uint8_t rank) {
  if (e->rank != kRankNone) {
    if (e->name_at == kOwnName || rank > e->rank) return;
    if (rank == e->rank && (e->name_at == kNoRoom || strcmp(name, table.names + e->name_at) >= 0)) return;
  }
  e->rank = rank;
  char own[kHostNameSize];
  if (rank == kRankReal && names_host_text(e->form, own) && strcmp(name, own) == 0) {
    e->name_at = kOwnName;
    return;
  }
  const uint32_t len = static_cast<uint32_t>(strlen(name)) + 1;
  if (kTableNameBytes - table.names_used < len) {
    e->name_at = kNoRoom;
    return;
  }
  memcpy(table.names + table.names_used, name, len);
  e->name_at = table.names_used;
  table.names_used += len;
}

// Fills the table with the first names (in 8.3 order) after `after` (all
// when null) of the regular files matching `pattern`, in one read of the
// directory, and their own names in a second.
bool fill_table(int dfd, uint8_t drive, const uint8_t* pattern, const uint8_t* after) {
  table.valid = false;
  table.aliases = policy.serve_aliases;
  table.drive = drive;
  memcpy(table.pattern, pattern, kFormLen);
  table.from_start = after == nullptr;
  if (after) memcpy(table.after, after, kFormLen);
  table.complete = true;
  table.count = 0;
  table.names_used = 0;
  // A heap with the last name kept on top, while more names come than fit.
  auto before = [](const TableEntry& a, const TableEntry& b) { return form_compare(a.form, b.form) < 0; };
  TableEntry* const entries = table.entries;
  bool ok = for_each_entry(dfd, [&](const char* name, unsigned char type) {
    uint8_t form[kFormLen];
    bool real;
    if (!served_form(name, form, &real) || !names_match(pattern, form)) return;
    if (after && form_compare(form, after) <= 0) return;
    const bool full = table.count == kTableEntries;
    if (full && form_compare(form, entries[0].form) >= 0) {
      if (form_compare(form, entries[0].form) > 0) table.complete = false;
      return;
    }
    if (!regular_entry(dfd, name, type)) return;
    if (full) {
      std::pop_heap(entries, entries + table.count--, before);
      table.complete = false;
    }
    TableEntry& e = entries[table.count++];
    memcpy(e.form, form, kFormLen);
    e.rank = kRankNone;
    // Until the names are read: the room this one's name will take.
    char own[kHostNameSize];
    e.name_at = real && names_host_text(form, own) && strcmp(name, own) == 0
                    ? 0
                    : static_cast<uint32_t>(strlen(name)) + 1;
    std::push_heap(entries, entries + table.count, before);
  });
  if (!ok) return false;
  std::sort_heap(entries, entries + table.count, before);
  table.count = static_cast<int>(
      std::unique(entries, entries + table.count,
                  [](const TableEntry& a, const TableEntry& b) { return form_compare(a.form, b.form) == 0; }) -
      entries);
  // The table ends where the names would outgrow their room (the first
  // entry stays in any case).
  uint32_t room = 0;
  for (int i = 0; i < table.count; ++i) {
    room += entries[i].name_at;
    if (room > kTableNameBytes && i > 0) {
      table.count = i;
      table.complete = false;
    }
    entries[i].name_at = kNoRoom;
  }
  if (table.count > 0) {
    for_each_entry(dfd, [&](const char* name, unsigned char) {
      uint8_t form[kFormLen];
      uint8_t rank = kRankReal;
      if (!names_from_host(name, form)) {
        if (!policy.serve_aliases || !names_alias(name, form)) return;
        rank = kRankAlias;
      }
      if (TableEntry* e = table_find(form)) offer_name(e, name, rank);
    });
  }
  table.valid = true;
  return true;
}

// The directory's own name the table holds for the FCB's 8.3 name; null
// when the table does not know it.
const char* table_name(const uint8_t* fcb) {
  if (!table.valid || table.drive != fcb[kFcbDrive] || table.aliases != policy.serve_aliases) return nullptr;
  uint8_t form[kFormLen];
  names_upper_form(fcb + kFcbName, form);
  const TableEntry* e = table_find(form);
  if (!e || e->rank == kRankNone || e->name_at >= kNoRoom) return nullptr;
  return table.names + e->name_at;
}


// True for a temporary name of our own pattern, ".q86-PID-N" with PID and N
// plain decimal numbers.
bool is_temp_name(const char* name) {
  const size_t prefix = sizeof kTempPrefix - 1;
  if (strncmp(name, kTempPrefix, prefix) != 0) return false;
  const char* p = name + prefix;
  auto number = [&p](uint64_t* value) {
    const char* start = p;
    *value = 0;
    while (*p >= '0' && *p <= '9' && p - start < 10) *value = *value * 10 + static_cast<unsigned>(*p++ - '0');
    return p > start && (*start != '0' || p - start == 1);
  };
  uint64_t pid, n;
  if (!number(&pid) || *p++ != '-' || !number(&n) || *p != '\0') return false;
  return pid > 0 && pid <= INT32_MAX;
}
}  // namespace

namespace files_posix {

const FilesPolicy& files_policy() { return policy; }

// The drive's directory descriptor, or -1 when the drive has none.
int dir_fd(uint8_t drive) {
  if (drive >= kDrives) return -1;
  if (drive == 0 && drive_fd[0] < 0 && !drive0_mapped) {
    drive_fd[0] = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (drive_fd[0] < 0) fprintf(stderr, "%s: open current directory: %s\n", policy.program, strerror(errno));
  }
  return drive_fd[drive];
}

// Finds the directory entry an FCB names: the exact host name if it exists,
// otherwise the first (in byte order) that equals it ignoring case. False
// when there is none.
bool resolve(int dfd, const char* want, char* found) {
  struct stat st;
  if (fstatat(dfd, want, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    strcpy(found, want);
    return true;
  }
  bool have = false;
  for_each_entry(dfd, [&](const char* name, unsigned char) {
    if (strlen(name) >= kHostNameSize || !names_equal_nocase(name, want)) return;
    if (!have || strcmp(name, found) < 0) strcpy(found, name);
    have = true;
  });
  return have;
}

// The entry an FCB's 8.3 form stands for: a real name (as resolve finds
// it) first, else, where aliases are served, the first name in byte order
// whose alias it is. `found` holds kMaxHostName bytes.
bool resolve_served(int dfd, const uint8_t* fcb, char* found) {
  char want[kHostNameSize];
  if (!names_host_text(fcb + kFcbName, want)) return false;
  struct stat st;
  if (fstatat(dfd, want, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    strcpy(found, want);
    return true;
  }
  // The name a search just found, unless it has gone since.
  if (const char* name = table_name(fcb)) {
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      snprintf(found, kMaxHostName, "%s", name);
      return true;
    }
  }
  if (resolve(dfd, want, found)) return true;
  if (!policy.serve_aliases) return false;
  uint8_t wanted[kFormLen];
  names_upper_form(fcb + kFcbName, wanted);
  bool have = false;
  for_each_entry(dfd, [&](const char* name, unsigned char) {
    uint8_t form[kFormLen];
    if (names_from_host(name, form) || !names_alias(name, form)) return;
    if (memcmp(form, wanted, kFormLen) != 0) return;
    if (have && strcmp(name, found) >= 0) return;
    snprintf(found, kMaxHostName, "%s", name);
    have = true;
  });
  return have;
}

// True when any entry of the directory (of any kind) has `form` as its own
// 8.3 form or alias, or the form is unusable.
bool name_taken(int dfd, const uint8_t* form) {
  char want[kHostNameSize];
  if (!names_host_text(form, want)) return true;
  struct stat st;
  if (fstatat(dfd, want, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  uint8_t wanted[kFormLen];
  names_upper_form(form, wanted);
  bool taken = false;
  for_each_entry(dfd, [&](const char* name, unsigned char) {
    uint8_t f[kFormLen];
    if (!names_from_host(name, f) && !names_alias(name, f)) return;
    if (memcmp(f, wanted, kFormLen) == 0) taken = true;
  });
  return taken;
}

// `base` itself for 0, else its "~number" form (the name part cut to make
// room, the extension kept).
void numbered_form(const uint8_t* base, int number, uint8_t* out) {
  if (number == 0) {
    memmove(out, base, kFormLen);
    return;
  }
  int base_len = kNameLen;
  while (base_len > 0 && base[base_len - 1] == ' ') --base_len;
  names_numbered(base, base_len, number, out);
}

// Removes the temporary files that a program killed in the middle of a
// transfer left in the directory: regular files of our name pattern whose
// lock nobody holds (a live writer, in any process or PID namespace, holds
// its own for as long as the file is written).
void remove_stale_temps(int dfd) {
  for_each_entry(dfd, [&](const char* name, unsigned char type) {
    if ((type != DT_REG && type != DT_UNKNOWN) || !is_temp_name(name)) return;
    int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Still the file locked: not one made under the same name since.
      struct stat now;
      if (fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
        unlinkat(dfd, name, 0);
    }
    close(fd);
  });
}

int create_temp(int dfd, char* temp) {
  for (int i = 0; i < kTempTries; ++i) {
    snprintf(temp, kTempNameSize, "%s%ld-%u", kTempPrefix, static_cast<long>(getpid()), next_temp++);
    int fd = openat(dfd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -errno;
    }
    // A sweep may take the file in the moment before the lock: then the
    // name is gone or another's, and a new one is made.
    struct stat mine, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 &&
        fstatat(dfd, temp, &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev)
      return fd;
    close(fd);
  }
  return -EEXIST;
}

bool rename_to_free_name(int dfd, const char* temp, const uint8_t* base, uint8_t* form) {
  for (int number = 0; number <= kMaxNumber; ++number) {
    char name[kHostNameSize];
    numbered_form(base, number, form);
    if (name_taken(dfd, form) || !names_host_text(form, name)) continue;
    int r = renameat2(dfd, temp, dfd, name, RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a link never replaces either.
      r = linkat(dfd, temp, dfd, name, 0);
      if (r == 0) unlinkat(dfd, temp, 0);
    }
    if (r == 0) return true;
    if (errno != EEXIST) break;  // taken in the meantime: the next number
  }
  return false;
}

void forget_search() { table.valid = false; }

void dir_reset() {
  for (int& fd : drive_fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  drive0_mapped = false;
  table.valid = false;
  policy = kProgramFiles;
}

}  // namespace files_posix

namespace {

// Searches the FCB's drive for the first matching name after `after` (all
// names when null) in 8.3 order, from the table while it holds that part of
// the search, else from a fresh read of the directory; on success the name
// goes to the DTA and into the FCB's search position.
uint8_t search_from(uint8_t* fcb, const uint8_t* after) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  if (dfd < 0) return kDosFail;
  uint8_t pattern[kFormLen];
  names_upper_form(fcb + kFcbName, pattern);
  const TableEntry* found = nullptr;
  bool known = after && table_covers(fcb[kFcbDrive], pattern, after);
  if (known) {
    const TableEntry* begin = table.entries;
    const TableEntry* end = begin + table.count;
    found = std::upper_bound(begin, end, after, [](const uint8_t* f, const TableEntry& t) {
      return form_compare(f, t.form) < 0;
    });
    if (found == end) found = nullptr;
    known = found || table.complete;  // else the names beyond it need another read
  }
  if (!known) {
    if (!fill_table(dfd, fcb[kFcbDrive], pattern, after)) return kDosFail;
    found = table.count > 0 ? table.entries : nullptr;
  }
  if (!found) return kDosFail;
  fcb[kResTag] = kTagSearch;
  memcpy(fcb + kResLast, found->form, kFormLen);
  uint8_t* d = the_dta();
  memset(d, 0, kFcbBytes);
  d[kFcbDrive] = fcb[kFcbDrive];
  memcpy(d + kFcbName, found->form, kFormLen);
  return kDosOk;
}

// The directory's own name the last search found for the FCB's 8.3 name,
// into `out` (kMaxHostName bytes), with no look at the directory; false when
// the search did not keep it.
bool search_found_name(const uint8_t* fcb, char* out) {
  if (!table.valid || table.drive != fcb[kFcbDrive] || table.aliases != policy.serve_aliases) return false;
  uint8_t form[kFormLen];
  names_upper_form(fcb + kFcbName, form);
  const TableEntry* e = table_find(form);
  if (!e || e->rank == kRankNone || e->name_at == kNoRoom) return false;
  if (e->name_at == kOwnName) return names_host_text(e->form, out);
  snprintf(out, kMaxHostName, "%s", table.names + e->name_at);
  return true;
}

// True when the mode bits let this process read the file (the super-user
// reads any), as an open for reading would find; the ids are asked once.
bool readable_by_us(const struct stat& st) {
  static const uid_t euid = geteuid();
  static const gid_t egid = getegid();
  static gid_t groups[64];
  static const int group_count = getgroups(64, groups);
  if (euid == 0) return true;
  if (st.st_uid == euid) return (st.st_mode & S_IRUSR) != 0;
  bool member = st.st_gid == egid;
  for (int i = 0; i < group_count && !member; ++i) member = groups[i] == st.st_gid;
  return (st.st_mode & (member ? S_IRGRP : S_IROTH)) != 0;
}

}  // namespace

uint8_t dos_search_first(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  release(fcb);
  return search_from(fcb, nullptr);
}

uint8_t dos_search_next(uint8_t* fcb) {
  if (fcb[kResTag] != kTagSearch) return kDosFail;
  uint8_t last[kFormLen];
  memcpy(last, fcb + kResLast, kFormLen);
  return search_from(fcb, last);
}

// The name is taken literally: a '?' in it is a character, not a wildcard,
// so a received name can never delete more than the one file it names.
uint8_t dos_delete(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  release(fcb);
  int dfd = dir_fd(fcb[kFcbDrive]);
  char want[kHostNameSize], name[kHostNameSize];
  if (dfd < 0 || !names_host_text(fcb + kFcbName, want) || !resolve(dfd, want, name)) return kDosFail;
  forget_search();
  return unlinkat(dfd, name, 0) == 0 ? kDosOk : kDosFail;
}

bool files_free_name(uint8_t* fcb) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  if (dfd < 0) return false;
  uint8_t base[kFormLen];
  memcpy(base, fcb + kFcbName, kFormLen);
  for (int number = 0; number <= kMaxNumber; ++number) {
    numbered_form(base, number, fcb + kFcbName);
    if (!name_taken(dfd, fcb + kFcbName)) return true;
  }
  memcpy(fcb + kFcbName, base, kFormLen);
  return false;
}

bool files_map_drive(uint8_t drive, const char* dir) {
  if (drive >= kDrives) {
    fprintf(stderr, "%s: drive %u: no such drive\n", policy.program, drive);
    return false;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: open directory %s: %s\n", policy.program, dir, strerror(errno));
    return false;
  }
  if (drive_fd[drive] >= 0) close(drive_fd[drive]);
  drive_fd[drive] = fd;
  if (drive == 0) drive0_mapped = true;
  table.valid = false;
  return true;
}

void files_set_policy(const FilesPolicy& p) {
  policy = p;
  table.valid = false;
}

bool files_name_taken(const uint8_t* fcb) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  return dfd < 0 || name_taken(dfd, fcb + kFcbName);
}

bool files_found_entry(const uint8_t* fcb, char* name, size_t size, uint32_t* bytes, const char** failure) {
  *bytes = 0;
  *failure = "no such file";
  int dfd = dir_fd(fcb[kFcbDrive]);
  if (dfd < 0 || size == 0) return false;
  char found[kMaxHostName];
  if (!search_found_name(fcb, found) && !resolve_served(dfd, fcb, found)) return false;
  snprintf(name, size, "%s", found);
  struct stat st;
  if (fstatat(dfd, found, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
    *failure = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
    *failure = "4 GiB or larger";
  else if (!readable_by_us(st))
    *failure = strerror(EACCES);
  else
    *failure = nullptr;
  if (!*failure) *bytes = static_cast<uint32_t>(st.st_size);
  return true;
}

bool files_entry_exists(const uint8_t* fcb) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  char name[kMaxHostName];
  return dfd >= 0 && resolve_served(dfd, fcb, name);
}

uint32_t files_directory_reads() { return directory_reads; }

bool files_entry_name(const uint8_t* fcb, char* out, size_t size) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  char name[kMaxHostName];
  if (dfd < 0 || size == 0 || !resolve_served(dfd, fcb, name)) return false;
  snprintf(out, size, "%s", name);
  return true;
}
