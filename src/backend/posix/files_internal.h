// What the two halves of the file services share: files_dir.cc keeps the
// drives, the policy and the directory view (the sorted 8.3 table, search,
// resolve, name tests, the stale-temp sweep); files.cc the open files, their
// block buffer and the temporary files' lifecycle. Backend-internal.
#pragma once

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
// True when any entry of the directory (of any kind) has `form` as its own
// 8.3 form or alias, or the form is unusable.
bool name_taken(int dfd, const uint8_t* form);
// `base` itself for 0, else its "~number" form (the name part cut to make
// room, the extension kept).
void numbered_form(const uint8_t* base, int number, uint8_t* out);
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

// ---- files.cc ----
// The disk transfer area in use.
uint8_t* the_dta();
// Writes out the records gathered for any file; 0 or the errno of the failure.
int block_flush();
// Drops the open file an FCB still refers to (without setting its length)
// and forgets whatever its reserved bytes held.
void release(uint8_t* fcb);

}  // namespace files_posix
