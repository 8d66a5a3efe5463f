// DOS-style file services over the host file system. Each drive is a host
// directory held open by a descriptor; every name is resolved relative to it
// with the *at() calls, never through a path, and never through a symbolic
// link. Open files live in a small table of slots that the FCB's reserved
// bytes point at, with a generation number so that a stale copy of an FCB
// cannot reach a slot that has since been reused.
//
// Sequential records go through one block buffer: reads take a block ahead
// and serve the records from it, writes gather consecutive records and go
// out a block at a time. Every result stays what a record-by-record access
// gives: a record not wholly in the buffer is read afresh (so end of file and
// a short last record come from the file itself), and records are gathered
// only into space reserved on the disk beforehand, so that the write that
// finds the disk full is the one that reports it; where nothing can be
// reserved, records are written one by one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "names/names.h"
#include "platform/platform.h"

// The FCB holds a name in the codec's form: name, then extension.
static_assert(kFcbExt == kFcbName + kNameLen, "the FCB's name and extension are one 8.3 form");

namespace {

constexpr int kDrives = 27;  // 0 the default, 1 to 26 the letters A to Z
// Host name of an FCB: 8 + '.' + 3, and the NUL.
constexpr int kHostNameSize = kFormTextSize;
// Any entry's name with its NUL (NAME_MAX is 255 on Linux).
constexpr int kMaxHostName = 256;
// The program has one FCB open at a time; the receiver's existence tests
// reuse it (and release its slot). A few spare slots cover stale copies.
constexpr int kFileSlots = 8;
constexpr int kRecord = 128;  // bytes in a record, the FCB's record size
constexpr int kFcbBytes = 37;
// The FCB's 16-bit block and 7-bit record address this many records; an
// open file's slot keeps the full record number, so reading and writing go
// on past them.
constexpr uint64_t kFcbRecords = uint64_t{65536} * 128;
// The FCB holds a file's size in 32 bits: no larger file can be opened, and
// no record written that would end beyond it.
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFF;

// Layout of the FCB's 12 reserved bytes, as these services use them.
enum : int {
  kResTag = kFcbReserved,       // what the bytes hold
  kResSlot = kFcbReserved + 1,  // open file: slot index
  kResGen = kFcbReserved + 2,   // open file: 16-bit generation, low byte first
  kResLast = kFcbReserved + 1,  // search: the 11 bytes of the last name found
};
enum : uint8_t { kTagOpen = 'O', kTagSearch = 'S' };

// A replacement, and quodle-host's incoming file, is written under a
// temporary name in its drive's directory ('.' first, so no FCB name and no
// search can reach it): ".q86-PID-N". Its writer holds an flock on it for
// its whole life, which is what tells a sweep that it is in use: a PID
// means nothing across PID namespaces.
constexpr int kTempNameSize = 32;
// Temporary names tried before a replacement gives up.
constexpr int kTempTries = 16;
constexpr char kTempPrefix[] = ".q86-";
// Numbers tried after a taken name, as "~1" to "~999".
constexpr int kMaxNumber = 999;

struct FileSlot {
  int fd = -1;            // -1 when free
  uint16_t gen = 0;       // generation the FCB must quote
  bool truncate = false;  // created or written: close sets the length
  bool replacing = false; // a replacement: close renames `temp` to `target`
  bool incoming = false;  // the host's: close gives `temp` the first free form of `base`
  uint64_t next_record = 0;  // the record after the last one read or written
  off_t short_end = 0;    // >0: the disk took the last record only up to here
  int dir = -1;           // replacement or created: the drive's directory (not owned)
  char temp[kTempNameSize] = {};
  char target[kHostNameSize] = {};  // the name replaced, or the name created
  uint8_t base[kFormLen] = {};      // incoming: the form its numbered names come from
};

// Written under `temp` until the close decides.
bool under_temp(const FileSlot& s) { return s.replacing || s.incoming; }

int drive_fd[kDrives] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
bool drive0_mapped;  // drive 0 set explicitly (else the current directory)
FileSlot slots[kFileSlots] = {};
uint16_t next_gen = 1;
unsigned next_temp;  // numbers the temporary names of replacements
int create_errno;    // why the last create failed, 0 after one that did not
uint8_t fallback_dta[kRecord];
uint8_t* cur_dta;

FilesPolicy policy = kProgramFiles;

// Why the last dos_open failed (null after a success).
const char* open_failure;
// Directory reads so far, for the tests that show a search reads once.
uint32_t directory_reads;

// Test hook: after `fault_after` more good writes, writes fail with fault_errno.
int fault_after = -1;
int fault_errno;

// Records a block of the buffer holds: a read or write of this size every
// 256 records instead of every record, and one file in transfer at a time.
constexpr int kBlockRecords = 256;
constexpr int kBlockBytes = kBlockRecords * kRecord;

// The block buffer, tied to one open file (slot and generation).
struct Block {
  int slot;          // -1: holds nothing
  uint16_t gen;
  bool writing;      // gathered records not yet written (else read-ahead)
  off_t base;        // file offset of data[0]
  size_t len;        // bytes valid (read) or gathered (write)
  off_t reserved;    // writing: the disk holds room up to this offset
  uint8_t data[kBlockBytes];
};

Block block = {-1, 0, false, 0, 0, 0, {}};

uint8_t* the_dta() { return cur_dta ? cur_dta : fallback_dta; }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The drive's directory descriptor, or -1 when the drive has none.
int dir_fd(uint8_t drive) {
  if (drive >= kDrives) return -1;
  if (drive == 0 && drive_fd[0] < 0 && !drive0_mapped) {
    drive_fd[0] = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (drive_fd[0] < 0) fprintf(stderr, "%s: open current directory: %s\n", policy.program, strerror(errno));
  }
  return drive_fd[drive];
}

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

FileSlot* slot_of(const uint8_t* fcb) {
  if (fcb[kResTag] != kTagOpen || fcb[kResSlot] >= kFileSlots) return nullptr;
  FileSlot* s = &slots[fcb[kResSlot]];
  return (s->fd >= 0 && s->gen == get16(fcb + kResGen)) ? s : nullptr;
}

int block_release(const FileSlot* s);

void free_slot(FileSlot* s) {
  block_release(s);
  close(s->fd);
  *s = FileSlot{};
}

// Puts a kept replacement in the place of the file it replaces: the old file
// of that name, or of that name in another case, is gone only now.
bool commit_replacement(const FileSlot& s) {
  char old[kHostNameSize];
  const bool other_case = resolve(s.dir, s.target, old) && strcmp(old, s.target) != 0;
  if (renameat(s.dir, s.temp, s.dir, s.target) != 0) {
    unlinkat(s.dir, s.temp, 0);
    return false;
  }
  if (other_case) unlinkat(s.dir, old, 0);
  table.valid = false;
  return true;
}

// Drops the open file an FCB still refers to (without setting its length)
// and forgets whatever its reserved bytes held.
void release(uint8_t* fcb) {
  if (FileSlot* s = slot_of(fcb)) free_slot(s);
  memset(fcb + kFcbReserved, 0, kFcbCurRecord - kFcbReserved);
}

// Ties an open descriptor to the FCB; null (descriptor closed) when every
// slot is taken.
FileSlot* attach(uint8_t* fcb, int fd, bool truncate) {
  for (int i = 0; i < kFileSlots; ++i) {
    if (slots[i].fd >= 0) continue;
    slots[i] = FileSlot{};
    slots[i].fd = fd;
    slots[i].gen = next_gen++;
    slots[i].truncate = truncate;
    if (next_gen == 0) next_gen = 1;
    fcb[kResTag] = kTagOpen;
    fcb[kResSlot] = static_cast<uint8_t>(i);
    put16(fcb + kResGen, slots[i].gen);
    return &slots[i];
  }
  close(fd);
  return nullptr;
}

// The record the FCB stands at: the slot's own count when the FCB's fields
// still show where the last access left it (beyond what they can address,
// too), else what the caller set them to (0 to rewind; nothing rewinds a
// file read exactly a multiple of 1 GiB far).
uint64_t record_number(const uint8_t* fcb, const FileSlot* s) {
  const uint64_t in_fcb = uint64_t{get16(fcb + kFcbCurBlock)} * 128 + (fcb[kFcbCurRecord] & 0x7F);
  return (s->next_record % kFcbRecords) == in_fcb ? s->next_record : in_fcb;
}

void advance_record(uint8_t* fcb) {
  uint8_t rec = static_cast<uint8_t>((fcb[kFcbCurRecord] & 0x7F) + 1);
  if (rec == 128) {
    rec = 0;
    put16(fcb + kFcbCurBlock, static_cast<uint16_t>(get16(fcb + kFcbCurBlock) + 1));
  }
  fcb[kFcbCurRecord] = rec;
}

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

// Reads up to `len` bytes at `off`, retrying short reads; the count read,
// or -1 on an error.
ssize_t read_at(int fd, uint8_t* buf, size_t len, off_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = pread(fd, buf + got, len - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Writes all `len` bytes at `off`; 0 or the errno of the failure, with the
// bytes written before it in *written when asked.
int write_at(int fd, const uint8_t* buf, size_t len, off_t off, size_t* written = nullptr) {
  size_t done = 0;
  int err = 0;
  while (done < len) {
    ssize_t r = pwrite(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (written) *written = done;
  return err;
}

bool is_room_error(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// A record the disk took only in part for want of room (the file-size limit
// falls inside it): when the rest is NUL, it may be the filler behind the
// file's last bytes, which the close cuts off. For the host the record then
// counts as written; a next record, or a close that keeps bytes past the
// cut, fails (and the host's file is removed).
bool only_filler_lost(const uint8_t* rec, size_t written) {
  if (written == 0) return false;
  for (size_t i = written; i < kRecord; ++i)
    if (rec[i] != 0) return false;
  return true;
}

int slot_index(const FileSlot* s) { return static_cast<int>(s - slots); }

bool block_is(const FileSlot* s) { return block.slot == slot_index(s) && block.gen == s->gen; }

// Writes the gathered records out; 0 or the errno of the failure. The
// buffer holds nothing afterwards.
int block_flush() {
  int err = 0;
  if (block.slot >= 0 && block.writing) {
    const int fd = slots[block.slot].fd;
    const off_t end = block.base + static_cast<off_t>(block.len);
    if (block.len) err = write_at(fd, block.data, block.len, block.base);
    // Room reserved and not used goes back to the disk.
    if (end < block.reserved)
      fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, block.reserved - end);
  }
  block.slot = -1;
  block.writing = false;
  block.len = 0;
  return err;
}

// Before the file in `s` is used another way, or closed.
int block_release(const FileSlot* s) { return block_is(s) ? block_flush() : 0; }

// A record of the file from the read-ahead, when the buffer holds all of
// it; the bytes copied, or 0.
size_t block_read(const FileSlot* s, uint8_t* d, off_t off) {
  if (!block_is(s) || block.writing) return 0;
  if (off < block.base || off + kRecord > block.base + static_cast<off_t>(block.len)) return 0;
  memcpy(d, block.data + (off - block.base), kRecord);
  return kRecord;
}

// Reads the block from `off` on; false on an error (the buffer then holds
// nothing). Gathered records of the file are written first.
bool block_fill(FileSlot* s, off_t off) {
  if (block_flush() != 0) return false;
  ssize_t n = read_at(s->fd, block.data, kBlockBytes, off);
  if (n < 0) return false;
  block.slot = slot_index(s);
  block.gen = s->gen;
  block.writing = false;
  block.base = off;
  block.len = static_cast<size_t>(n);
  return true;
}

// Gathers the record at `off` when it continues the gathered ones into room
// the disk has reserved: 0. -1 when it must be written directly; the errno
// when writing out what was gathered failed.
int block_gather(FileSlot* s, const uint8_t* rec, off_t off) {
  bool continues = block_is(s) && block.writing && off == block.base + static_cast<off_t>(block.len) &&
                   off + kRecord <= block.reserved;
  if (!continues) {
    if (int err = block_flush()) return err;
    // Room for the whole block, the file's size untouched; where that cannot
    // be had (the disk or the quota is nearly full, the file-size limit is
    // near, or the file system cannot reserve), write through.
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        (limit.rlim_cur != RLIM_INFINITY && static_cast<uint64_t>(off) + kBlockBytes > limit.rlim_cur))
      return -1;
    if (fallocate(s->fd, FALLOC_FL_KEEP_SIZE, off, kBlockBytes) != 0) return -1;
    block.slot = slot_index(s);
    block.gen = s->gen;
    block.writing = true;
    block.base = off;
    block.len = 0;
    block.reserved = off + kBlockBytes;
  }
  memcpy(block.data + block.len, rec, kRecord);
  block.len += kRecord;
  return 0;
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

// Creates a fresh temporary file in the directory, locked for as long as its
// descriptor is open; the descriptor (its name in `temp`) or -errno.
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

// Gives an incoming file its name: the first form of its base, then ~1 to
// ~999, that no entry has, taken by a rename that never replaces. The FCB
// then holds that form. False (and the file removed) when none is free or
// the rename fails otherwise.
bool commit_incoming(const FileSlot& s, uint8_t* fcb) {
  for (int number = 0; number <= kMaxNumber; ++number) {
    uint8_t form[kFormLen];
    char name[kHostNameSize];
    numbered_form(s.base, number, form);
    if (name_taken(s.dir, form) || !names_host_text(form, name)) continue;
    int r = renameat2(s.dir, s.temp, s.dir, name, RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a link never replaces either.
      r = linkat(s.dir, s.temp, s.dir, name, 0);
      if (r == 0) unlinkat(s.dir, s.temp, 0);
    }
    if (r == 0) {
      memcpy(fcb + kFcbName, form, kFormLen);
      table.valid = false;
      return true;
    }
    if (errno != EEXIST) break;  // taken in the meantime: the next number
  }
  unlinkat(s.dir, s.temp, 0);
  return false;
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

// A failed create: its cause kept for files_create_failure.
uint8_t create_failed(int err) {
  create_errno = err;
  return kDosFail;
}

}  // namespace

uint32_t fcb_file_size(const uint8_t* f) {
  return f[kFcbFileSize] | f[kFcbFileSize + 1] << 8 | f[kFcbFileSize + 2] << 16 |
         static_cast<uint32_t>(f[kFcbFileSize + 3]) << 24;
}
void fcb_set_file_size(uint8_t* f, uint32_t s) {
  for (int i = 0; i < 4; ++i) f[kFcbFileSize + i] = static_cast<uint8_t>(s >> (8 * i));
}

void dos_set_dta(uint8_t* dta) { cur_dta = dta; }

uint8_t dos_open(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  release(fcb);
  int dfd = dir_fd(fcb[kFcbDrive]);
  char name[kMaxHostName];
  open_failure = "no such file";
  if (dfd < 0 || !resolve_served(dfd, fcb, name)) return kDosFail;
  struct stat st;
  if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return kDosFail;
  open_failure = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
  if (S_ISLNK(st.st_mode)) return kDosDenied;
  if (!S_ISREG(st.st_mode)) return kDosFail;
  // O_NONBLOCK: should the name turn into a FIFO meanwhile, the open must not hang.
  int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    open_failure = strerror(err);
    return err == ENOENT ? kDosFail : kDosDenied;
  }
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    open_failure = regular ? "4 GiB or larger" : "not a regular file";
    close(fd);
    return kDosDenied;
  }
  open_failure = "too many open files";
  if (!attach(fcb, fd, false)) return kDosDenied;
  open_failure = nullptr;
  put16(fcb + kFcbCurBlock, 0);
  put16(fcb + kFcbRecSize, kRecord);
  fcb_set_file_size(fcb, static_cast<uint32_t>(st.st_size));
  return kDosOk;
}

uint8_t dos_close(uint8_t* fcb) {
  FileSlot* s = slot_of(fcb);
  if (!s) return kDosFail;
  bool ok = block_release(s) == 0;
  // Bytes of the file that the disk did not take: the file is not whole.
  // The host, which keeps no part of a file, removes the one it created.
  if (s->short_end > 0 && static_cast<off_t>(fcb_file_size(fcb)) > s->short_end) {
    if (under_temp(*s))
      unlinkat(s->dir, s->temp, 0);
    else if (policy.accept_cut_filler && s->dir >= 0)
      unlinkat(s->dir, s->target, 0);
    free_slot(s);
    fcb[kResTag] = 0;
    return kDosFail;
  }
  ok = (!s->truncate || ftruncate(s->fd, fcb_file_size(fcb)) == 0) && ok;
  if (under_temp(*s)) {
    if (!ok) unlinkat(s->dir, s->temp, 0);
    ok = ok && (s->incoming ? commit_incoming(*s, fcb) : commit_replacement(*s));
  }
  free_slot(s);
  fcb[kResTag] = 0;
  return ok ? kDosOk : kDosFail;
}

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
  table.valid = false;
  return unlinkat(dfd, name, 0) == 0 ? kDosOk : kDosFail;
}

uint8_t dos_seq_read(uint8_t* fcb, uint16_t* got) {
  if (got) *got = 0;
  uint8_t* d = the_dta();
  FileSlot* s = slot_of(fcb);
  if (!s) return kDosReadEof;
  const uint64_t record = record_number(fcb, s);
  const off_t off = static_cast<off_t>(record * kRecord);
  ssize_t n = static_cast<ssize_t>(block_read(s, d, off));
  if (n == 0) {
    // Not wholly in the read-ahead: the block from here, and the record
    // from what the file holds now.
    n = block_fill(s, off) ? static_cast<ssize_t>(block.len < kRecord ? block.len : kRecord) : -1;
    if (n > 0) memcpy(d, block.data, static_cast<size_t>(n));
  }
  if (n <= 0) {
    memset(d, 0, kRecord);
    return kDosReadEof;
  }
  memset(d + n, 0, kRecord - static_cast<size_t>(n));
  if (got) *got = static_cast<uint16_t>(n);
  advance_record(fcb);
  s->next_record = record + 1;
  return n == kRecord ? kDosOk : kDosReadPartial;
}

uint8_t dos_seq_write(uint8_t* fcb) {
  FileSlot* s = slot_of(fcb);
  if (!s) return kDosWriteFailed;
  const uint64_t record = record_number(fcb, s);
  const uint64_t end = (record + 1) * kRecord;
  if (end > kMaxFileBytes || s->short_end > 0) return kDosWriteDiskFull;
  const off_t off = static_cast<off_t>(end - kRecord);
  int err;
  if (fault_after == 0) {
    // The injected failure: what was gathered before it reaches the disk.
    block_release(s);
    err = fault_errno;
  } else {
    err = block_gather(s, the_dta(), off);
    if (err < 0) {
      size_t written = 0;
      err = write_at(s->fd, the_dta(), kRecord, off, &written);
      if (policy.accept_cut_filler && is_room_error(err) && only_filler_lost(the_dta(), written)) {
        s->short_end = off + static_cast<off_t>(written);
        err = 0;
      }
    }
  }
  // No room: the disk, the user's quota, or the file-size limit.
  if (err != 0) return is_room_error(err) ? kDosWriteDiskFull : kDosWriteFailed;
  if (fault_after > 0) --fault_after;
  s->truncate = true;
  advance_record(fcb);
  s->next_record = record + 1;
  if (end > fcb_file_size(fcb)) fcb_set_file_size(fcb, static_cast<uint32_t>(end));
  return kDosOk;
}

namespace {

// A file just created: empty, positioned at its first record.
void start_empty(uint8_t* fcb) {
  put16(fcb + kFcbCurBlock, 0);
  put16(fcb + kFcbRecSize, kRecord);
  fcb_set_file_size(fcb, 0);
  fcb[kFcbCurRecord] = 0;
}

// The start of a create: the file the FCB still refers to dropped, its
// drive's directory and the entry name it stands for. 0, or the errno the
// create fails with.
int create_start(uint8_t* fcb, int* dfd, char* want) {
  release(fcb);
  create_errno = 0;
  *dfd = dir_fd(fcb[kFcbDrive]);
  if (*dfd < 0) return ENOENT;
  return names_host_text(fcb + kFcbName, want) ? 0 : EINVAL;
}

}  // namespace

uint8_t dos_create(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  int dfd;
  char want[kHostNameSize], name[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  table.valid = false;  // what a search read of the directory changes now
  if (policy.never_replace) {
    if (files_name_taken(fcb)) return create_failed(EEXIST);  // never replaced
  } else {
    remove_stale_temps(dfd);
    if (resolve(dfd, want, name) && unlinkat(dfd, name, 0) != 0) return create_failed(errno);
  }
  int fd = openat(dfd, want, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return create_failed(errno);
  FileSlot* s = attach(fcb, fd, true);
  if (!s) return create_failed(EMFILE);
  s->dir = dfd;
  strcpy(s->target, want);
  start_empty(fcb);
  return kDosOk;
}

uint8_t files_create_replacement(uint8_t* fcb) {
  int dfd;
  char want[kHostNameSize], name[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  // A directory of the name could never be replaced when the file is kept.
  struct stat st;
  if (resolve(dfd, want, name) && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return create_failed(EISDIR);
  remove_stale_temps(dfd);
  char temp[kTempNameSize];
  const int fd = create_temp(dfd, temp);
  if (fd < 0) return create_failed(-fd);
  FileSlot* s = attach(fcb, fd, true);
  if (!s) {
    unlinkat(dfd, temp, 0);
    return create_failed(EMFILE);
  }
  s->replacing = true;
  s->dir = dfd;
  strcpy(s->temp, temp);
  strcpy(s->target, want);
  start_empty(fcb);
  return kDosOk;
}

uint8_t files_create_new(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  int dfd;
  char want[kHostNameSize], name[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  table.valid = false;
  remove_stale_temps(dfd);
  // Taken in another case, or (the exclusive create) at this very moment.
  if (resolve(dfd, want, name)) {
    create_failed(EEXIST);
    return kDosExists;
  }
  int fd = openat(dfd, want, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    create_failed(errno);
    return static_cast<uint8_t>(create_errno == EEXIST ? kDosExists : kDosFail);
  }
  FileSlot* s = attach(fcb, fd, true);
  if (!s) {
    unlinkat(dfd, want, 0);
    return create_failed(EMFILE);
  }
  s->dir = dfd;
  strcpy(s->target, want);
  start_empty(fcb);
  return kDosOk;
}

uint8_t files_create_incoming(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  int dfd;
  char want[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  remove_stale_temps(dfd);
  char temp[kTempNameSize];
  const int fd = create_temp(dfd, temp);
  if (fd < 0) return create_failed(-fd);
  FileSlot* s = attach(fcb, fd, true);
  if (!s) {
    unlinkat(dfd, temp, 0);
    return create_failed(EMFILE);
  }
  s->incoming = true;
  s->dir = dfd;
  strcpy(s->temp, temp);
  memcpy(s->base, fcb + kFcbName, kFormLen);
  start_empty(fcb);
  return kDosOk;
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

const char* files_create_failure() { return create_errno ? strerror(create_errno) : ""; }

uint8_t files_discard(uint8_t* fcb) {
  FileSlot* s = slot_of(fcb);
  if (!s || !under_temp(*s)) {
    dos_close(fcb);
    return dos_delete(fcb);
  }
  const bool ok = unlinkat(s->dir, s->temp, 0) == 0;
  free_slot(s);
  fcb[kResTag] = 0;
  return ok ? kDosOk : kDosFail;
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

const char* files_open_failure() { return open_failure ? open_failure : "opened"; }

uint32_t files_directory_reads() { return directory_reads; }

bool files_entry_name(const uint8_t* fcb, char* out, size_t size) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  char name[kMaxHostName];
  if (dfd < 0 || size == 0 || !resolve_served(dfd, fcb, name)) return false;
  snprintf(out, size, "%s", name);
  return true;
}

void files_inject_write_fault(int after_records, int error) {
  fault_after = error == 0 ? -1 : after_records;
  fault_errno = error;
}

void files_reset() {
  block_flush();
  for (FileSlot& s : slots) {
    if (s.fd < 0) continue;
    if (under_temp(s)) unlinkat(s.dir, s.temp, 0);  // never kept
    free_slot(&s);
  }
  for (int& fd : drive_fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  drive0_mapped = false;
  table.valid = false;
  policy = kProgramFiles;
  fault_after = -1;
  fault_errno = 0;
  create_errno = 0;
}
