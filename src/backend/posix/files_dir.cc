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

// The 8.3 form a directory entry is served under: its own name when it fits
// 8.3, else (when the policy serves aliases) its alias. *real tells which.
bool served_form(const char* host, uint8_t* form, bool* real) {
  *real = names_from_host(host, form);
  return *real || (policy.serve_aliases && names_alias(host, form));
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
// of; the lower the better. A numbered alias whose long name is no regular
// file is hidden: kept in the table only so that a search passes over it.
enum : uint8_t { kRankNone = 0, kRankReal = 1, kRankAlias = 2, kRankHidden = 3 };

struct TableEntry {
  uint8_t form[kFormLen];
  uint8_t rank;     // of the name kept
  uint32_t name_at; // offset in names[], or kOwnName, kNoRoom
  int group;        // >= 0 while filled: served by the census group's long name
  uint32_t member;  // of that rank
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

bool entry_before(const TableEntry& a, const TableEntry& b) { return form_compare(a.form, b.form) < 0; }

// True when a search of the table's pattern from its start (or after) finds `form`.
bool table_wants(const uint8_t* form) {
  return names_match(table.pattern, form) && (table.from_start || form_compare(form, table.after) > 0);
}

// While more names come than fit, the table is a heap with the last name
// kept on top: false when `form` comes after it (and is left for a later read).
bool table_admits(const uint8_t* form) {
  if (table.count < kTableEntries) return true;
  const int c = form_compare(form, table.entries[0].form);
  if (c > 0) table.complete = false;
  return c < 0;
}

// Adds `form`, after table_admits, with the room its name will take.
void table_push(const uint8_t* form, uint32_t room, int group, uint32_t member) {
  TableEntry* const entries = table.entries;
  if (table.count == kTableEntries) {
    std::pop_heap(entries, entries + table.count--, entry_before);
    table.complete = false;
  }
  TableEntry& e = entries[table.count++];
  memcpy(e.form, form, kFormLen);
  e.rank = kRankNone;
  e.name_at = room;
  e.group = group;
  e.member = member;
  std::push_heap(entries, entries + table.count, entry_before);
}

void table_start(uint8_t drive, const uint8_t* pattern, const uint8_t* after) {
  table.valid = false;
  table.aliases = policy.serve_aliases;
  table.drive = drive;
  memcpy(table.pattern, pattern, kFormLen);
  table.from_start = after == nullptr;
  if (after) memcpy(table.after, after, kFormLen);
  table.complete = true;
  table.count = 0;
  table.names_used = 0;
}

// Where the census numbered some aliases, the table holds the forms it
// serves instead of those the read gave (the numbered groups' names come
// with the names).
void table_from_census() {
  table.count = 0;
  table.complete = true;
  ServedForm s;
  for (int i = 0; census_served(i, &s); ++i)
    if (s.listed && table_wants(s.form) && table_admits(s.form)) table_push(s.form, 0, s.group, s.rank);
}

// Sorts the table, and ends it where the names would outgrow their room
// (the first entry stays in any case).
void table_finish() {
  TableEntry* const entries = table.entries;
  std::sort_heap(entries, entries + table.count, entry_before);
  table.count = static_cast<int>(
      std::unique(entries, entries + table.count,
                  [](const TableEntry& a, const TableEntry& b) { return form_compare(a.form, b.form) == 0; }) -
      entries);
  uint32_t room = 0;
  for (int i = 0; i < table.count; ++i) {
    room += entries[i].name_at;
    if (room > kTableNameBytes && i > 0) {
      table.count = i;
      table.complete = false;
    }
    entries[i].name_at = kNoRoom;
  }
}

// The table's own names, in a second read: for each entry the name that
// ranks first, and for a numbered alias the long name of its rank.
void table_names(int dfd) {
  if (table.count == 0) return;
  const bool pooled = policy.serve_aliases && census_numbers();
  if (pooled) pool_start(-1);
  for_each_entry(dfd, [&](const char* name, unsigned char type) {
    uint8_t form[kFormLen];
    uint8_t rank = kRankReal;
    if (!names_from_host(name, form)) {
      if (!policy.serve_aliases) return;
      if (pooled && pool_add(name, regular_entry(dfd, name, type))) return;
      if (!names_alias(name, form)) return;
      rank = kRankAlias;
    }
    TableEntry* e = table_find(form);
    if (e && e->group < 0) offer_name(e, name, rank);
  });
  if (!pooled) return;
  pool_end();
  for (int i = 0; i < table.count; ++i) {
    TableEntry& e = table.entries[i];
    bool regular;
    const char* name = e.group >= 0 ? pool_member(e.group, e.member, &regular) : nullptr;
    if (name && regular) offer_name(&e, name, kRankAlias);
    if (name && !regular) e.rank = kRankHidden;
    e.group = -1;  // a dos_open without the name reads the directory for it
  }
}

// Fills the table with the first names (in 8.3 order) after `after` (all
// when null) of the regular files matching `pattern`, in one read of the
// directory, and their own names in a second.
bool fill_table(int dfd, uint8_t drive, const uint8_t* pattern, const uint8_t* after) {
  table_start(drive, pattern, after);
  const bool census = policy.serve_aliases;
  if (census) census_start();
  bool ok = for_each_entry(dfd, [&](const char* name, unsigned char type) {
    uint8_t form[kFormLen];
    bool real;
    if (!served_form(name, form, &real)) return;
    // The census wants every entry's kind; else only the kinds of those kept.
    const int regular = census ? regular_entry(dfd, name, type) : -1;
    if (census) census_add(name, regular == 1);
    if (!table_wants(form) || !table_admits(form)) return;
    if (regular == 0 || (regular < 0 && !regular_entry(dfd, name, type))) return;
    // Until the names are read: the room this one's name will take.
    char own[kHostNameSize];
    const bool own_name = real && names_host_text(form, own) && strcmp(name, own) == 0;
    table_push(form, own_name ? 0 : static_cast<uint32_t>(strlen(name)) + 1, -1, 0);
  });
  if (!ok) return false;
  if (census) census_end(true);
  if (census && census_numbers()) table_from_census();
  table_finish();
  table_names(dfd);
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

// The long name a numbered alias stands for, from a census of the directory
// and its pool of the alias's group: two reads.
bool resolve_numbered(int dfd, const uint8_t* wanted, char* found) {
  census_start();
  for_each_entry(dfd, [](const char* name, unsigned char) { census_add(name, false); });
  census_end(true);
  int group;
  uint32_t rank;
  if (!census_find(wanted, &group, &rank)) return false;
  pool_start(group);
  for_each_entry(dfd, [](const char* name, unsigned char) { pool_add(name, false); });
  pool_end();
  bool regular;
  const char* name = pool_member(group, rank, &regular);
  if (!name) return false;
  snprintf(found, kMaxHostName, "%s", name);
  return true;
}

// The entry an FCB's 8.3 form stands for: a real name (as resolve finds
// it) first, else, where aliases are served, the first name in byte order
// whose alias it is, else the long name it is the numbered alias of.
// `found` holds kMaxHostName bytes.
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
  return have || resolve_numbered(dfd, wanted, found);
}

void note_directory_read() { ++directory_reads; }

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
// The first entry after `after` (all when null), from the table while it
// holds that part of the search, else from a fresh read; null when there is
// none or the directory cannot be read.
const TableEntry* next_entry(int dfd, uint8_t drive, const uint8_t* pattern, const uint8_t* after) {
  if (after && table_covers(drive, pattern, after)) {
    const TableEntry* begin = table.entries;
    const TableEntry* end = begin + table.count;
    const TableEntry* found = std::upper_bound(begin, end, after, [](const uint8_t* f, const TableEntry& t) {
      return form_compare(f, t.form) < 0;
    });
    if (found != end) return found;
    if (table.complete) return nullptr;  // else the names beyond it need another read
  }
  if (!fill_table(dfd, drive, pattern, after)) return nullptr;
  return table.count > 0 ? table.entries : nullptr;
}

uint8_t search_from(uint8_t* fcb, const uint8_t* after) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  if (dfd < 0) return kDosFail;
  uint8_t pattern[kFormLen];
  names_upper_form(fcb + kFcbName, pattern);
  uint8_t from[kFormLen];
  const TableEntry* found = next_entry(dfd, fcb[kFcbDrive], pattern, after);
  // Past the numbered aliases of entries that are no regular files.
  while (found && found->rank == kRankHidden) {
    memcpy(from, found->form, kFormLen);
    found = next_entry(dfd, fcb[kFcbDrive], pattern, from);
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
