// What the parts of the file services share. The directory side:
// files_dir.cc keeps the drives, the policy and the directory view (the
// sorted 8.3 table, search, resolve), files_names.cc the 8.3 forms entries
// take (numbered aliases, name tests, free names, temporary names and their
// stale-temp sweep). files.cc keeps the open files, their block buffer and
// the temporary files' lifecycle. Backend-internal.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "names/names.h"
#include "platform/platform.h"

namespace files_posix {

constexpr int kDrives = 27;  // 0 the default, 1 to 26 the letters A to Z
// Host name of an FCB: 8 + '.' + 3, and the NUL.
constexpr int kHostNameSize = kFormTextSize;
// Any entry's name with its NUL (NAME_MAX is 255 on Linux).
constexpr int kMaxHostName = 256;
constexpr int kRecord = 128;  // bytes in a record, the FCB's record size
constexpr int kFcbBytes = 37;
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
constexpr char kTempPrefix[] = ".q86-";
// Numbers tried after a taken name, as "~1" to "~999".
constexpr int kMaxNumber = 999;

// ---- files_dir.cc ----
// The policy in force.
const FilesPolicy& files_policy();
// The drive's directory descriptor, or -1 when the drive has none.
int dir_fd(uint8_t drive);
// Finds the directory entry an FCB names: the exact host name if it exists,
// otherwise the first (in byte order) that equals it ignoring case. False
// when there is none.
bool resolve(int dfd, const char* want, char* found);
// The entry an FCB's 8.3 form stands for, as dos_open opens it (a real name
// first, else where aliases are served the name it is the alias of).
// `found` holds kMaxHostName bytes.
bool resolve_served(int dfd, const uint8_t* fcb, char* found);
// Removes the temporary files that a killed program left in the directory.
void remove_stale_temps(int dfd);
// Creates a fresh temporary file in the directory, locked for as long as its
// descriptor is open; the descriptor (its name in `temp`) or -errno.
int create_temp(int dfd, char* temp);
// Renames `temp` to the first form of `base`, then ~1 to ~999, that no
// entry has (into `form`), by a rename that never replaces; false when none
// is free or the rename fails otherwise.
bool rename_to_free_name(int dfd, const char* temp, const uint8_t* base, uint8_t* form);
// What a search read of the directories no longer holds: called by every
// change made to a directory.
void forget_search();
// Closes the drives, forgets the search and puts the program's policy back.
void dir_reset();

// Counts a read of a directory, for files_directory_reads.
void note_directory_read();

// Calls visit(name, d_type) for every entry of the directory; false when it
// cannot be read. A fresh descriptor is opened so the drive's own keeps no
// reading position.
template <typename Visit>
bool for_each_entry(int dfd, Visit visit) {
  note_directory_read();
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

// ---- files_names.cc: the 8.3 forms a directory's entries take ----
// A census: census_add for every entry of one read of a directory, then
// census_end, which numbers the aliases (when `numbering`: the policy serves
// aliases) and leaves the forms for the calls below until the next census.
void census_start();
void census_add(const char* name, bool regular);
void census_end(bool numbering);
// True when the census gave any long name a numbered alias.
bool census_numbers();
// True when an entry of the census has `form`: its own name, its alias or
// its numbered alias.
bool census_taken(const uint8_t* form);
// The forms the entries are served under, one for each i from 0 on (false
// past the last). A form served by the long name of `rank` in its group
// (the group's census index, in `group`) waits for the pool to tell which
// name that is and whether it is a regular file; else `group` is -1 and
// `listed` tells whether a regular file has the form.
struct ServedForm {
  uint8_t form[kFormLen];
  int group;
  uint32_t rank;
  bool listed;
};
bool census_served(int i, ServedForm* out);
// The group and rank of the long name the census serves under `form`;
// false when no long name of a numbered group has it.
bool census_find(const uint8_t* form, int* group, uint32_t* rank);
// The pool: pool_add for the entries of a second read, then pool_end. It
// keeps the names of the numbered groups (of `only_group`, when not -1);
// pool_add is false for a name of no such group.
void pool_start(int only_group);
bool pool_add(const char* name, bool regular);
void pool_end();
// The name of `rank` in `group` and whether it is a regular file; null when
// the pool does not hold the group whole.
const char* pool_member(int group, uint32_t rank, bool* regular);
// True when any entry of the directory (of any kind) has `form` as its own
// 8.3 form, alias or numbered alias, or the form is unusable.
bool name_taken(int dfd, const uint8_t* form);
// `base` itself for 0, else its "~number" form (the name part cut to make
// room, the extension kept).
void numbered_form(const uint8_t* base, int number, uint8_t* out);

// ---- files.cc ----
// The disk transfer area in use.
uint8_t* the_dta();
// Writes out the records gathered for any file; 0 or the errno of the failure.
int block_flush();
// Drops the open file an FCB still refers to (without setting its length)
// and forgets whatever its reserved bytes held.
void release(uint8_t* fcb);

}  // namespace files_posix
