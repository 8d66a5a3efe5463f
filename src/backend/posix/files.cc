// The open files of the DOS-style file services: their slots, their block
// buffer, and the temporary files that replacements and quodle-host's
// incoming files are written under until their close commits them. Open
// files live in a small table of slots that the FCB's reserved bytes point
// at, with a generation number so that a stale copy of an FCB cannot reach a
// slot that has since been reused. The directory side is files_dir.cc.
//
// Sequential records go through one block buffer: reads take a block ahead
// and serve the records from it, writes gather consecutive records and go
// out a block at a time. Every result stays what a record-by-record access
// gives: a record not wholly in the buffer is read afresh (so end of file and
// a short last record come from the file itself), and records are gathered
// only into space reserved on the disk beforehand, so that the write that
// finds the disk full is the one that reports it; where nothing can be
// reserved, records are written one by one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/posix/files_internal.h"
#include "backend/posix/testing.h"

using namespace files_posix;

// The FCB holds a name in the codec's form: name, then extension.
static_assert(kFcbExt == kFcbName + kNameLen, "the FCB's name and extension are one 8.3 form");

namespace {

// The program has one FCB open at a time; the receiver's existence tests
// reuse it (and release its slot). A few spare slots cover stale copies.
constexpr int kFileSlots = 8;
// The FCB's 16-bit block and 7-bit record address this many records; an
// open file's slot keeps the full record number, so reading and writing go
// on past them.
constexpr uint64_t kFcbRecords = uint64_t{65536} * 128;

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

FileSlot slots[kFileSlots] = {};
uint16_t next_gen = 1;
int create_errno;    // why the last create failed, 0 after one that did not
uint8_t fallback_dta[kRecord];
uint8_t* cur_dta;

// Why the last dos_open failed (null after a success).
const char* open_failure;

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

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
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
  forget_search();
  return true;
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

// Gives an incoming file its name, the first free form of its base (the
// FCB then holds it); false, and the file removed, when it takes none.
bool commit_incoming(const FileSlot& s, uint8_t* fcb) {
  uint8_t form[kFormLen];
  if (!rename_to_free_name(s.dir, s.temp, s.base, form)) {
    unlinkat(s.dir, s.temp, 0);
    return false;
  }
  memcpy(fcb + kFcbName, form, kFormLen);
  forget_search();
  return true;
}

// A failed create: its cause kept for files_create_failure.
uint8_t create_failed(int err) {
  create_errno = err;
  return kDosFail;
}

}  // namespace

namespace files_posix {

uint8_t* the_dta() { return cur_dta ? cur_dta : fallback_dta; }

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

// Drops the open file an FCB still refers to (without setting its length)
// and forgets whatever its reserved bytes held.
void release(uint8_t* fcb) {
  if (FileSlot* s = slot_of(fcb)) free_slot(s);
  memset(fcb + kFcbReserved, 0, kFcbCurRecord - kFcbReserved);
}

}  // namespace files_posix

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
    else if (files_policy().accept_cut_filler && s->dir >= 0)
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
      if (files_policy().accept_cut_filler && is_room_error(err) && only_filler_lost(the_dta(), written)) {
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

// Ties a file just created in `dfd` to the FCB, empty at its first record,
// written under `temp` (when given) for `target`. Null when every slot is
// taken: the create failed, and `undo` (when given) is removed.
FileSlot* take_created(uint8_t* fcb, int fd, int dfd, const char* temp, const char* target, const char* undo) {
  FileSlot* s = attach(fcb, fd, true);
  if (!s) {
    if (undo) unlinkat(dfd, undo, 0);
    create_failed(EMFILE);
    return nullptr;
  }
  s->dir = dfd;
  if (temp) strcpy(s->temp, temp);
  if (target) strcpy(s->target, target);
  start_empty(fcb);
  return s;
}

// A create written under a fresh temporary name, the directory's stale ones
// swept first, for `target` (when given). Null after create_failed.
FileSlot* create_under_temp(uint8_t* fcb, int dfd, const char* target) {
  remove_stale_temps(dfd);
  char temp[kTempNameSize];
  const int fd = create_temp(dfd, temp);
  if (fd < 0) {
    create_failed(-fd);
    return nullptr;
  }
  return take_created(fcb, fd, dfd, temp, target, temp);
}

}  // namespace

uint8_t dos_create(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  int dfd;
  char want[kHostNameSize], name[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  forget_search();  // what a search read of the directory changes now
  if (files_policy().never_replace) {
    if (files_name_taken(fcb)) return create_failed(EEXIST);  // never replaced
  } else {
    remove_stale_temps(dfd);
    if (resolve(dfd, want, name) && unlinkat(dfd, name, 0) != 0) return create_failed(errno);
  }
  int fd = openat(dfd, want, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return create_failed(errno);
  return take_created(fcb, fd, dfd, nullptr, want, nullptr) ? kDosOk : kDosFail;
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
  FileSlot* s = create_under_temp(fcb, dfd, want);
  if (!s) return kDosFail;
  s->replacing = true;
  return kDosOk;
}

uint8_t files_create_new(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  int dfd;
  char want[kHostNameSize], name[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  forget_search();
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
  return take_created(fcb, fd, dfd, nullptr, want, want) ? kDosOk : kDosFail;
}

uint8_t files_create_incoming(uint8_t* fcb) {
  block_flush();  // what another FCB gathered is in the file for this one
  int dfd;
  char want[kHostNameSize];
  if (int err = create_start(fcb, &dfd, want)) return create_failed(err);
  FileSlot* s = create_under_temp(fcb, dfd, nullptr);
  if (!s) return kDosFail;
  s->incoming = true;
  memcpy(s->base, fcb + kFcbName, kFormLen);
  return kDosOk;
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

const char* files_open_failure() { return open_failure ? open_failure : "opened"; }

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
  dir_reset();
  fault_after = -1;
  fault_errno = 0;
  create_errno = 0;
}
