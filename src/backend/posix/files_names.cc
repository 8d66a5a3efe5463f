// Which 8.3 names a directory's entries take. Every entry has its own 8.3
// form or, for a long name, its alias; where several long names shorten to
// one alias, or a real 8.3 name has it, the long names are told apart by
// numbered aliases ("QUARTE~1.MAR"): in byte order of the long names within
// each such group, the first keeps the plain alias when no real name has
// it, and each of the others takes the next number whose form no entry and
// no alias numbered before it has. Groups are numbered in the order of their
// aliases, so that every form depends only on the names in the directory.
//
// A census reads the directory once and gives the forms; which long name of
// a group has which rank takes a second read (the pool), which gathers the
// names of the groups that are numbered. Here too: the name tests of
// creates, the free ~N names of incoming files, and the temporary names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/posix/files_internal.h"

using namespace files_posix;

namespace {

// Entries a census holds: a directory with more names than this gets no
// numbered aliases (of several long names with one alias, only the first in
// byte order is then served).
constexpr int kCensusForms = 65536;
// Numbered aliases of one directory, and the long names behind them that a
// pool holds: as many as the search table lists in one read.
constexpr int kNumbered = 16384;
constexpr int kPoolNames = kNumbered + 1024;  // the groups' first names too
constexpr uint32_t kPoolNameBytes = 512 * 1024;
// A number's tail leaves at least one character of the name: "A~999999".
constexpr int kMaxAliasNumber = 999999;
// Temporary names tried before a create gives up.
constexpr int kTempTries = 16;
unsigned next_temp;  // numbers the temporary names

// Open addressing over the numbered forms: twice their number.
constexpr int kNumberedSlots = 2 * kNumbered;

enum : uint8_t {
  kReal = 1,          // an entry's own 8.3 name has the form
  kRegularReal = 2,   // one such entry is a regular file
  kRegularLong = 4,   // a long name of the form is a regular file
  kNumbers = 8,       // its long names take numbered aliases
  kPoolLost = 16,     // the pool does not hold every long name of the group
  kPoolFull = 32,     // the pool had no room for one of them
};

struct CensusForm {
  uint8_t form[kFormLen];
  uint8_t flags;
  uint32_t longs;       // long names whose alias it is
  uint32_t pool_first;  // the pool's first name of the group
};

struct Numbered {
  uint8_t form[kFormLen];
  uint32_t group;  // index of the alias in forms[]
  uint32_t rank;   // of the long name in the group's byte order
};

struct PoolName {
  uint32_t group;
  uint32_t name_at;
  bool regular;
};

struct Census {
  bool numbering;
  bool overflow;
  int count;
  CensusForm forms[kCensusForms];
  int numbered_count;
  Numbered numbered[kNumbered];
  uint16_t slots[kNumberedSlots];  // index + 1 into numbered[], 0 free
  int only_group;
  int pool_count;
  uint32_t pool_used;
  PoolName pool[kPoolNames];
  char pool_names[kPoolNameBytes];
};
Census census;

int form_compare(const uint8_t* a, const uint8_t* b) { return memcmp(a, b, kFormLen); }

// The census's entry of `form`, or -1.
int census_index(const uint8_t* form) {
  const CensusForm* end = census.forms + census.count;
  const CensusForm* e = std::lower_bound(static_cast<const CensusForm*>(census.forms), end, form, [](const CensusForm& c, const uint8_t* f) {
    return form_compare(c.form, f) < 0;
  });
  return (e != end && form_compare(e->form, form) == 0) ? static_cast<int>(e - census.forms) : -1;
}

uint32_t slot_hash(const uint8_t* form) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < kFormLen; ++i) h = (h ^ form[i]) * 16777619u;
  return h % kNumberedSlots;
}

// The numbered alias of `form`, or -1 (while numbering and after it).
int numbered_index(const uint8_t* form) {
  for (uint32_t s = slot_hash(form);; s = (s + 1) % kNumberedSlots) {
    if (census.slots[s] == 0) return -1;
    if (form_compare(census.numbered[census.slots[s] - 1].form, form) == 0) return census.slots[s] - 1;
  }
}

bool add_numbered(const uint8_t* form, uint32_t group, uint32_t rank) {
  if (census.numbered_count == kNumbered) return false;
  Numbered& n = census.numbered[census.numbered_count];
  memcpy(n.form, form, kFormLen);
  n.group = group;
  n.rank = rank;
  uint32_t s = slot_hash(form);
  while (census.slots[s] != 0) s = (s + 1) % kNumberedSlots;
  census.slots[s] = static_cast<uint16_t>(++census.numbered_count);
  return true;
}

// Gives the long names of group `g` past its plain alias their numbers.
void number_group(uint32_t g) {
  const CensusForm& c = census.forms[g];
  int number = 1;
  for (uint32_t rank = (c.flags & kReal) ? 0 : 1; rank < c.longs; ++rank) {
    uint8_t form[kFormLen];
    do {
      if (number > kMaxAliasNumber) return;
      numbered_form(c.form, number++, form);
    } while (census_index(form) >= 0 || numbered_index(form) >= 0);
    if (!add_numbered(form, g, rank)) return;
  }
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

void census_start() {
  census.overflow = false;
  census.count = 0;
  census.numbered_count = 0;
  census.pool_count = 0;
}

void census_add(const char* name, bool regular) {
  uint8_t form[kFormLen];
  const bool real = names_from_host(name, form);
  if (!real && !names_alias(name, form)) return;
  if (census.count == kCensusForms) {
    census.overflow = true;
    return;
  }
  CensusForm& c = census.forms[census.count++];
  memcpy(c.form, form, kFormLen);
  c.flags = real ? (kReal | (regular ? kRegularReal : 0)) : (regular ? kRegularLong : 0);
  c.longs = real ? 0 : 1;
  c.pool_first = 0;
}

void census_end(bool numbering) {
  std::sort(census.forms, census.forms + census.count,
            [](const CensusForm& a, const CensusForm& b) { return form_compare(a.form, b.form) < 0; });
  int out = 0;
  for (int i = 0; i < census.count; ++i) {
    if (out > 0 && form_compare(census.forms[out - 1].form, census.forms[i].form) == 0) {
      census.forms[out - 1].flags |= census.forms[i].flags;
      census.forms[out - 1].longs += census.forms[i].longs;
    } else {
      census.forms[out++] = census.forms[i];
    }
  }
  census.count = out;
  memset(census.slots, 0, sizeof census.slots);
  census.numbering = numbering && !census.overflow;
  if (!census.numbering) return;
  for (int g = 0; g < census.count; ++g) {
    CensusForm& c = census.forms[g];
    if (c.longs >= 2 || (c.longs == 1 && (c.flags & kReal))) {
      c.flags |= kNumbers;
      number_group(static_cast<uint32_t>(g));
    }
  }
}

bool census_numbers() { return census.numbered_count > 0; }

bool census_taken(const uint8_t* form) {
  uint8_t upper[kFormLen];
  names_upper_form(form, upper);
  return census_index(upper) >= 0 || numbered_index(upper) >= 0;
}

bool census_served(int i, ServedForm* out) {
  if (i < 0 || i >= census.count + census.numbered_count) return false;
  out->group = -1;
  out->rank = 0;
  out->listed = true;
  if (i >= census.count) {
    const Numbered& n = census.numbered[i - census.count];
    memcpy(out->form, n.form, kFormLen);
    out->group = static_cast<int>(n.group);
    out->rank = n.rank;
    return true;
  }
  const CensusForm& c = census.forms[i];
  memcpy(out->form, c.form, kFormLen);
  if (c.flags & kReal)
    out->listed = (c.flags & kRegularReal) != 0;
  else if (c.flags & kNumbers)
    out->group = i;  // its first long name, whose kind the pool tells
  else
    out->listed = (c.flags & kRegularLong) != 0;
  return true;
}

bool census_find(const uint8_t* form, int* group, uint32_t* rank) {
  uint8_t upper[kFormLen];
  names_upper_form(form, upper);
  const int n = numbered_index(upper);
  if (n >= 0) {
    *group = static_cast<int>(census.numbered[n].group);
    *rank = census.numbered[n].rank;
    return true;
  }
  const int g = census_index(upper);
  if (g < 0 || (census.forms[g].flags & (kNumbers | kReal)) != kNumbers) return false;
  *group = g;
  *rank = 0;
  return true;
}

void pool_start(int only_group) {
  census.only_group = only_group;
  census.pool_count = 0;
  census.pool_used = 0;
  // Until the pool shows each group whole.
  for (int g = 0; g < census.count; ++g)
    census.forms[g].flags = static_cast<uint8_t>((census.forms[g].flags | kPoolLost) & ~kPoolFull);
}

bool pool_add(const char* name, bool regular) {
  uint8_t form[kFormLen];
  if (names_from_host(name, form) || !names_alias(name, form)) return false;
  const int g = census_index(form);
  if (g < 0 || !(census.forms[g].flags & kNumbers)) return false;
  if (census.only_group >= 0 && g != census.only_group) return true;
  const uint32_t len = static_cast<uint32_t>(strlen(name)) + 1;
  if (census.pool_count == kPoolNames || kPoolNameBytes - census.pool_used < len) {
    census.forms[g].flags |= kPoolFull;
    return true;
  }
  memcpy(census.pool_names + census.pool_used, name, len);
  census.pool[census.pool_count++] = {static_cast<uint32_t>(g), census.pool_used, regular};
  census.pool_used += len;
  return true;
}

void pool_end() {
  const char* names = census.pool_names;
  std::sort(census.pool, census.pool + census.pool_count, [names](const PoolName& a, const PoolName& b) {
    return a.group != b.group ? a.group < b.group : strcmp(names + a.name_at, names + b.name_at) < 0;
  });
  for (int i = 0; i < census.pool_count;) {
    const uint32_t g = census.pool[i].group;
    int j = i;
    while (j < census.pool_count && census.pool[j].group == g) ++j;
    census.forms[g].pool_first = static_cast<uint32_t>(i);
    // Where the directory changed since the census, its ranks are not these.
    CensusForm& c = census.forms[g];
    if (static_cast<uint32_t>(j - i) == c.longs && !(c.flags & kPoolFull))
      c.flags = static_cast<uint8_t>(c.flags & ~kPoolLost);
    i = j;
  }
}

const char* pool_member(int group, uint32_t rank, bool* regular) {
  if (group < 0 || group >= census.count) return nullptr;
  const CensusForm& c = census.forms[group];
  if ((c.flags & (kNumbers | kPoolLost)) != kNumbers || rank >= c.longs) return nullptr;
  if (census.only_group >= 0 && group != census.only_group) return nullptr;
  const PoolName& p = census.pool[c.pool_first + rank];
  *regular = p.regular;
  return census.pool_names + p.name_at;
}

// True when any entry of the directory (of any kind) has `form` as its own
// 8.3 form or alias, a numbered one included where aliases are served, or
// the form is unusable.
bool name_taken(int dfd, const uint8_t* form) {
  char want[kHostNameSize];
  if (!names_host_text(form, want)) return true;
  struct stat st;
  if (fstatat(dfd, want, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  uint8_t wanted[kFormLen];
  names_upper_form(form, wanted);
  // Real names and plain aliases are looked at directly, so that a census
  // too small for the directory still sees them all.
  bool taken = false;
  census_start();
  for_each_entry(dfd, [&](const char* name, unsigned char) {
    uint8_t f[kFormLen];
    if (!names_from_host(name, f) && !names_alias(name, f)) return;
    if (memcmp(f, wanted, kFormLen) == 0) taken = true;
    census_add(name, false);
  });
  census_end(files_policy().serve_aliases);
  return taken || census_taken(wanted);
}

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

}  // namespace files_posix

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

bool files_name_taken(const uint8_t* fcb) {
  int dfd = dir_fd(fcb[kFcbDrive]);
  return dfd < 0 || name_taken(dfd, fcb + kFcbName);
}
