/*
 * Gives fuzz targets a bounded reader over their input, a scratch directory tree to run in, and
 * checks that abort on failure. A target resets the program, lays out directories under the
 * per-process root, runs, and then compares what was sent or written with independently computed
 * results. The root is created on first use and removed at normal exit. Directory listings are
 * sorted, so checks can compare them as joined strings.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/packets.h"

// Clamping to what is left keeps pos from passing size, so left() cannot wrap around; a short
// input yields a shorter string.
std::string FuzzInput::take(size_t n) {
  n = std::min(n, left());
  std::string s(reinterpret_cast<const char*>(data + pos), n);
  pos += n;
  return s;
}

std::vector<TestPacket> good_packets(const std::string& sent) {
  std::vector<TestPacket> out;
  size_t i = 0;
  while (i < sent.size()) {
    if (sent[i] != '\x01' || i + 4 >= sent.size()) {
      ++i;
      continue;
    }
    // LEN is 32 plus a count that includes sequence, type and check, hence 35. LEN '%' (37) gives
    // n = 2: data at i+4 and i+5, check at i+6, next packet at i+7.
    const int n = static_cast<uint8_t>(sent[i + 1]) - 35;
    // An SOH within the packet restarts it, as in a receiver: a run of
    // printable padding after an SOH end-of-line may look like a packet
    // with a right checksum that swallows the real one behind it.
    if (n < 0 || n > 91 || i + 5 + n > sent.size() || sent.find('\x01', i + 1) < i + 5 + n ||
        static_cast<uint8_t>(sent[i + 4 + n]) != packet_check(sent.substr(i + 1, 3 + n))) {
      ++i;
      continue;
    }
    TestPacket p;
    p.seq = static_cast<uint8_t>(sent[i + 2]) - 32;
    p.type = sent[i + 3];
    p.data = sent.substr(i + 4, n);
    p.check_ok = true;
    out.push_back(p);
    i += 5 + n;
  }
  return out;
}

void fuzz_fail(const char* condition, const std::string& detail) {
  fprintf(stderr, "fuzz check failed: %s\n%s\n", condition, detail.c_str());
  abort();
}

void start_program() {
  files_reset();
  reset_program_state();
  fake_reset();
  dos_set_dta(dta);
}

namespace {

std::string root;

void remove_root() {
  if (!root.empty()) remove_tree(root);
}

}  // namespace

const std::string& fuzz_root() {
  if (root.empty()) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quodle-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
      perror("mkdtemp");
      abort();
    }
    root = buf.data();
    // Registered after root was constructed, so it runs before root is destroyed. abort() skips
    // exit handlers, so a failed check leaves the directory behind.
    atexit(remove_root);
  }
  return root;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat, not stat: a link to a directory must reach unlink, or the recursion would empty the
  // directory it points to.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The parent must already exist, since mkdir creates one level. If remove_tree could not clear the
// path, mkdir fails and the run aborts.
void fresh_dir(const std::string& path) {
  remove_tree(path);
  if (mkdir(path.c_str(), 0777) != 0) {
    perror(path.c_str());
    abort();
  }
}

std::string read_file(const std::string& path, bool* exists) {
  std::string out;
  // With O_NOFOLLOW a link as the last component fails to open and so counts as not existing;
  // links earlier in the path are still followed.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (exists) *exists = fd >= 0;
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so continue from where it stopped.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ' ';
    out += printable(n);
  }
  return out;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    // The backslash is escaped too, so a literal "\x0A" in the data cannot be confused with an
    // escaped newline.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

namespace {

const char kOutsideText[] = "outside, never to be touched";

// Targets are resolved from the link's own directory, so `outside` must be a sibling of `dir`
// named "outside".
struct Trap {
  const char* name;
  const char* target;
};
const Trap kTraps[] = {
    {"DIR.LNK", "../outside"}, {"FILE.LNK", "../outside/target.txt"}, {"NEW.TXT", "../outside/new.txt"}};

std::string link_target(const std::string& path) {
  char buf[256];
  // readlink adds no terminating NUL; the length comes from its result.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool is_trap(const std::string& name) {
  if (name == "SUB") return true;
  for (const Trap& t : kTraps)
    if (name == t.name) return true;
  return false;
}

}  // namespace

void make_link_traps(const std::string& dir, const std::string& outside) {
  fresh_dir(dir);
  fresh_dir(outside);
  write_file(outside + "/target.txt", kOutsideText);
  fresh_dir(dir + "/SUB");
  for (const Trap& t : kTraps) FUZZ_CHECK(symlink(t.target, (dir + "/" + t.name).c_str()) == 0, t.name);
}

void check_link_traps(const std::string& dir, const std::string& outside) {
  // A file created through NEW.TXT would show up here as "new.txt target.txt".
  FUZZ_CHECK(join(list_dir(outside)) == "target.txt", join(list_dir(outside)));
  FUZZ_CHECK(read_file(outside + "/target.txt") == kOutsideText, read_file(outside + "/target.txt"));
  struct stat st;
  FUZZ_CHECK(lstat((dir + "/SUB").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && list_dir(dir + "/SUB").empty(),
             join(list_dir(dir + "/SUB")));
  for (const Trap& t : kTraps) {
    const std::string path = dir + "/" + t.name;
    // A trap that was deleted or replaced is accepted; one that is still a link must keep its
    // target.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    FUZZ_CHECK(link_target(path) == t.target, path);
  }
  for (const std::string& name : list_dir(dir)) {
    FUZZ_CHECK(lstat((dir + "/" + name).c_str(), &st) == 0, name);
    if (!is_trap(name)) FUZZ_CHECK(S_ISREG(st.st_mode), printable(name));
  }
}

void decode_data(const std::string& d, uint8_t quote, std::string* out) {
  for (size_t i = 0; i < d.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(d[i]);
    if (c != quote) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    // A prefix at the very end acts as if a 0 followed, giving '@' for quote '#'.
    uint8_t n = ++i < d.size() ? static_cast<uint8_t>(d[i]) : 0;
    // The high bit is ignored in the comparison but kept in the output. With quote '#', "#M" gives
    // 0x0D, "##" gives '#', and '#' followed by 0xCD gives 0x8D.
    if ((n & 0x7F) == quote)
      out->push_back(static_cast<char>(n));
    else
      out->push_back(static_cast<char>(((n & 0x7F) ^ 0x40) | (n & 0x80)));
  }
}
