// A device's locks on real objects: a pty standing in for the device, the
// lock files of other programs in a lock directory of the test's own, and
// the program's own lock file on its ways out.
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "backend/posix/testing.h"
#include "backend/quodle86/terminal.h"
#include "tty_helpers.h"
#include "support/temp_dir.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lock file's form most serial programs write: the PID in ten columns.
std::string hdb(long pid) {
  char text[16];
  snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

// The test's lock directory is the one the backend uses, here and in the
// children it forks; a pty there gets a lock file of its own.
class LockTest : public ::testing::Test {
 protected:
  std::string dir_path;
  const char* dir = nullptr;
  void SetUp() override {
    quiet_stdin();
    dir_path = make_test_dir("locks");
    ASSERT_FALSE(dir_path.empty());
    dir = dir_path.c_str();
    chmod(dir, 0755);  // a child running as another user looks in it too
    dirs[1] = dir;
    tty_set_lock_dirs(dirs);
  }
  void TearDown() override {
    platform_finish();
    tty_set_lock_dirs(nullptr);
    rmdir(dir);
  }
  std::string lock_of(const PtyPair& pty) const {
    return std::string(dir) + "/LCK.." + pty.slave.substr(5, 3) + "_" + pty.slave.substr(9);
  }

 private:
  const char* dirs[3] = {"/nonexistent-lock-dir", nullptr, nullptr};
};

// One naming a living process (in any of the forms other programs write)
// refuses the device with its PID, also when that program holds the device
// by flock alone; a stale or empty one, or one older than the process that
// now has its PID, is replaced by ours, which goes at the end.
TEST_F(LockTest, LockFilesOfOtherProgramsAreHonoured) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const int32_t living = 1;  // init
  char text_lock[64];        // another program's text lock: its name and user after the PID
  snprintf(text_lock, sizeof text_lock, "%10ld %s %.20s\n", 1L, "comm", "someone");
  struct Case {
    const char* what;
    std::string content;
    bool refused;
    bool before_boot = false;  // the file is older than the process with the PID
    bool flocked = false;      // its program holds the device by flock, without TIOCEXCL
  };
  const Case cases[] = {
      {"a living process, in ASCII", hdb(1), true},
      {"a living process, binary", std::string(reinterpret_cast<const char*>(&living), 4), true},
      {"a living process, with its name and user after the PID", text_lock, true},
      {"a living process that holds the device by flock alone", hdb(1), true, false, true},
      {"a process that ended", hdb(dead), false},
      {"no PID at all", "", false},
      {"a PID given to a newer process", hdb(1), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair pty;
    const std::string lock = lock_of(pty);
    { std::ofstream(lock, std::ios::binary) << c.content; }
    if (c.before_boot) {
      const timespec old[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
    }
    const int other = c.flocked ? open(pty.slave.c_str(), O_RDWR | O_NOCTTY) : -1;
    if (c.flocked) {
      ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    }
    int status;
    std::string err;
    const bool started = start_backend({"--line", pty.slave}, &status, &err);
    EXPECT_EQ(started, !c.refused) << err;
    if (c.refused) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err, "quodle86: " + pty.slave + ": in use by process 1 (lock file " + lock + ")\n");
      EXPECT_EQ(file_text(lock), c.content);  // left alone
    } else {
      EXPECT_EQ(file_text(lock), hdb(getpid()));
      platform_finish();
      EXPECT_NE(access(lock.c_str(), F_OK), 0);  // removed at the end
    }
    if (other >= 0) close(other);
    unlink(lock.c_str());
  }
  // No writable lock directory: the flock alone, and nothing said.
  const char* none[] = {"/nonexistent-lock-dir", nullptr};
  tty_set_lock_dirs(none);
  PtyPair pty;
  int status;
  std::string err;
  EXPECT_TRUE(start_backend({"--line", pty.slave}, &status, &err));
  EXPECT_EQ(err, "");
}

// Another user's lock file that we may not read (mode 0600) may well be
// held: the device is refused with the lock's path and the file stays. Run
// by root, the child is the user nobody; else the file has mode 0, which its
// owner cannot read either.
TEST_F(LockTest, LockFileThatCannotBeReadCountsAsHeld) {
  PtyPair pty;
  ASSERT_FALSE(pty.slave.empty());
  const std::string lock = lock_of(pty);
  { std::ofstream(lock) << hdb(1); }
  const bool root = getuid() == 0;
  ASSERT_EQ(chmod(lock.c_str(), root ? 0600 : 0), 0);
  if (root) {
    ASSERT_EQ(chown(pty.slave.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  }
  const ChildStart child = start_in_child(pty.slave, [] {
    return getuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
  });
  EXPECT_EQ(child.status, 2);
  EXPECT_EQ(child.err, "quodle86: " + pty.slave + ": in use (lock file " + lock + ": open: Permission denied)\n");
  EXPECT_EQ(access(lock.c_str(), F_OK), 0);
  unlink(lock.c_str());
}

// The program's terminal goes away while it waits at the prompt (a terminal
// window closed, an ssh session dropped): the program ends and its lock file
// goes with it, whether the hang-up comes as a signal (its controlling
// terminal) or only as the failing reads and writes of a terminal that is
// not.
TEST_F(LockTest, LockFileGoesWhenTheTerminalCloses) {
  for (const bool controlling : {true, false}) {
    SCOPED_TRACE(controlling ? "the controlling terminal" : "a terminal that is not the controlling one");
    PtyPair line;
    ASSERT_FALSE(line.slave.empty());
    int terminal = -1, slave = -1;
    winsize size = {25, 80, 0, 0};
    ASSERT_EQ(openpty(&terminal, &slave, nullptr, nullptr, &size), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(terminal);
      if (controlling) {
        if (login_tty(slave) != 0) _exit(97);
      } else {
        setsid();  // no controlling terminal: an open fd does not make one
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        close(slave);
      }
      int status;
      if (!start_backend({"--line", line.slave}, &status)) _exit(100 + status);
      dos_display_string("ready");  // no newline: the end has one to write
      dos_key_echo();
      _exit(3);  // no key was typed
    }
    close(slave);
    EXPECT_NE(read_until(terminal, "ready").find("ready"), std::string::npos);
    const std::string lock = lock_of(line);
    EXPECT_EQ(file_text(lock), hdb(pid));
    close(terminal);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The hang-up signal, or the failing read that may come before it.
    const bool by_hang_up = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGHUP;
    EXPECT_TRUE((controlling && by_hang_up) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) < 3)) << wstatus;
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file of process " << pid << " stayed";
    unlink(lock.c_str());
  }
}

// A device the user may not open names its group and how to join it, when
// joining that group gives read and write access and the group is not tty
// (whose members may write to every terminal); run as the user nobody in a
// child, since root opens anything.
TEST_F(LockTest, PermissionDeniedNamesTheDevicesGroup) {
  const group* g = getgrnam("dialout");  // a static record: the next call reuses it
  const gid_t dialout = g ? g->gr_gid : 0;
  g = getgrnam("tty");
  const gid_t tty = g ? g->gr_gid : 0;
  if (dialout == 0 || tty == 0 || getuid() != 0) GTEST_SKIP() << "needs root, a dialout and a tty group";
  const passwd* nobody = getpwuid(kNobody);
  const std::string user = nobody ? nobody->pw_name : "USER";
  const std::string hint =
      " (the device belongs to group dialout: sudo usermod -aG dialout " + user + ", then log in again)";
  struct Case {
    gid_t group;
    mode_t mode;
    std::string note;
  };
  const Case cases[] = {
      {dialout, 0660, hint},
      {dialout, 0600, ""},  // the group has no access either
      {dialout, 0640, ""},  // nor the write the line needs
      {tty, 0620, ""},      // a terminal, and joining tty reads none
      {0, 0660, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + " " + std::to_string(c.mode));
    PtyPair pty;
    ASSERT_FALSE(pty.slave.empty());
    ASSERT_EQ(chown(pty.slave.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(pty.slave.c_str(), c.mode), 0);
    const ChildStart child = start_in_child(pty.slave, [] {
      return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
    });
    EXPECT_EQ(child.status, 2);
    EXPECT_EQ(child.err, "quodle86: " + pty.slave + ": open: Permission denied" + c.note + "\n");
  }
}

}  // namespace
