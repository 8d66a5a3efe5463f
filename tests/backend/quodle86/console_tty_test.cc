// The console on a real terminal: a child process runs the backend with a
// pty as its stdin/stdout, the test plays the terminal on the master side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <utmp.h>

#include <cstring>
#include <functional>

#include "backend/quodle86/terminal.h"
#include "tty_helpers.h"

namespace {

// The keys that a terminal in its usual mode would turn into signals, flow
// control or editing: in raw mode all of them reach the program.
const std::string kSpecialKeys = "\x03\x1a\x1c\x13\x11\x1b\x7f\x16\x0f";

struct Child {
  pid_t pid = -1;
  int master = -1;
  termios before = {};  // the terminal's settings before the backend started
  ~Child() {
    if (master >= 0) close(master);
  }
};

// Forks a child whose stdin/stdout/stderr is a fresh pty in its usual
// (cooked) mode; the child runs `body` and exits with its result. The mode
// is read before the fork: after it, the child may already have changed it.
Child spawn(const std::function<int()>& body) {
  Child c;
  int slave = -1;
  winsize size = {25, 80, 0, 0};
  if (openpty(&c.master, &slave, nullptr, nullptr, &size) != 0) return c;
  tcgetattr(c.master, &c.before);
  c.pid = fork();
  if (c.pid == 0) {
    close(c.master);
    if (login_tty(slave) != 0) _exit(97);
    _exit(body());
  }
  close(slave);
  return c;
}

int start_plain(std::vector<std::string> args = {"--line", "none"}) {
  int status = 0;
  return start_backend(args, &status) ? 0 : 100 + status;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool is_raw(int master) {
  termios t;
  tcgetattr(master, &t);
  return !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_iflag & (IXON | ICRNL)) &&
         !(t.c_oflag & OPOST) && (t.c_cflag & CSIZE) == CS8;
}

int wait_exit(pid_t pid, rusage* usage = nullptr) {
  int wstatus = 0;
  rusage ignored;
  wait4(pid, &wstatus, 0, usage ? usage : &ignored);
  return wstatus;
}

TEST(Console, RawWhileRunningEveryKeyArrivesAndFinishRestores) {
  Child c = spawn([] {
    if (int rc = start_plain()) return rc;
    dos_display_string("\x1bY#5ready");  // flushed before the keys are read
    for (char want : kSpecialKeys)
      if (dos_key_echo() != static_cast<uint8_t>(want)) return 1;
    dos_display_string("\x1bH\x1bJ\x1bKdone\n");
    platform_finish();
    return 0;
  });
  std::string shown = read_until(c.master, "ready");
  EXPECT_NE(shown.find("\x1b[4;22Hready"), std::string::npos) << shown;
  EXPECT_TRUE(is_raw(c.master));
  write_all(c.master, kSpecialKeys);
  shown = read_until(c.master, "done\n");
  // The echo: ^C ^Z ^\ ^S ^Q ESC DEL ^V ^O each take one blank column.
  EXPECT_EQ(shown, std::string(kSpecialKeys.size(), ' ') + "\x1b[H\x1b[J\x1b[Kdone\n");
  int wstatus = wait_exit(c.pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  termios after;
  tcgetattr(c.master, &after);
  EXPECT_TRUE(same_mode(c.before, after));
}

// A key written again (the parser retypes the line after "?") looks exactly
// as its echo did: a TAB or a control key takes its one blank column again,
// never a tab stop or nothing.
TEST(Console, KeyWrittenAgainLooksAsItsEcho) {
  static const std::string keys = "s\tA\x01\x1c\x7f\xe9~ ";
  Child c = spawn([] {
    if (int rc = start_plain()) return rc;
    dos_display_string("ready");
    std::string got(keys.size(), '\0');
    for (char& key : got) key = static_cast<char>(dos_key_echo());
    dos_display_string("|");
    for (char key : got) dos_display_key(static_cast<uint8_t>(key));
    dos_display_string("|done\n");
    platform_finish();
    return 0;
  });
  read_until(c.master, "ready");
  write_all(c.master, keys);
  const std::string shown = read_until(c.master, "done\n");
  EXPECT_EQ(shown, "s A    ~ |s A    ~ |done\n");
  int wstatus = wait_exit(c.pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

TEST(Console, EveryWayOutRestoresTheTerminal) {
  struct Way {
    const char* name;
    int signal;     // sent by the test; 0: the child leaves by itself
    bool by_exit;   // the child calls exit() without finishing
  };
  const Way ways[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"exit() from anywhere", 0, true},
  };
  for (const Way& way : ways) {
    bool by_exit = way.by_exit;
    Child c = spawn([by_exit] {
      if (int rc = start_plain()) return rc;
      dos_display_string("ready");
      dos_key_echo();
      if (by_exit) exit(3);
      return 0;
    });
    read_until(c.master, "ready");
    EXPECT_TRUE(is_raw(c.master)) << way.name;
    if (way.signal)
      kill(c.pid, way.signal);
    else
      write_all(c.master, "x");
    int wstatus = wait_exit(c.pid);
    if (way.signal)
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == way.signal) << way.name;
    else
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 3) << way.name;
    termios after;
    tcgetattr(c.master, &after);
    EXPECT_TRUE(same_mode(c.before, after)) << way.name;
  }
}

// A stop needs a process group that a shell could continue, so the child
// plays the shell: the backend runs in a grandchild in the foreground group.
// The shell stops it once it has started, and says "continued" after SIGCONT.
TEST(Console, StoppedFromOutsideTheShellGetsItsModeBack) {
  Child c = spawn([] {
    termios before;
    tcgetattr(STDIN_FILENO, &before);
    int started[2];
    if (pipe(started) != 0) return 5;
    pid_t job = fork();
    if (job == 0) {
      close(started[0]);
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
      if (int rc = start_plain()) _exit(rc);
      dos_display_string("ready");
      wait_console_flush();
      close(started[1]);
      _exit(dos_key_echo() == 'k' ? 0 : 1);
    }
    close(started[1]);
    char end;
    if (read(started[0], &end, 1) != 0) return 6;  // the job closed it: started
    kill(job, SIGTSTP);
    int wstatus = 0;
    waitpid(job, &wstatus, WUNTRACED);
    if (!WIFSTOPPED(wstatus)) return 3;
    termios stopped;
    tcgetattr(STDIN_FILENO, &stopped);
    bool restored = same_mode(before, stopped);
    kill(job, SIGCONT);
    if (write(STDOUT_FILENO, "continued", 9) != 9) return 7;
    waitpid(job, &wstatus, 0);
    if (!restored) return 2;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 4;
  });
  std::string shown = read_until(c.master, "continued");
  EXPECT_NE(shown.find("ready"), std::string::npos) << shown;
  // The job takes its raw mode back once it runs again.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!is_raw(c.master) && std::chrono::steady_clock::now() < end) {
    pollfd none = {-1, 0, 0};
    poll(&none, 1, 20);
  }
  EXPECT_TRUE(is_raw(c.master)) << "raw again after SIGCONT";
  write_all(c.master, "k");
  int wstatus = wait_exit(c.pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

TEST(Console, EndOfInputEndsTheProgramCleanly) {
  // Keys from a pipe whose writer is gone, read the two ways the program
  // does: at the prompt the end ends the program; a wait that watches the
  // keys (CONNECT's) notes it, and the prompt after it ends the program.
  for (bool blocking : {true, false}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(p[0], STDIN_FILENO);
      if (start_plain()) _exit(98);
      if (blocking) {
        dos_key_echo();
      } else {
        while (!dos_input_status() && !dos_keys_ended()) platform_wait(true, true);
        if (dos_input_status()) _exit(97);
        dos_key_echo();
      }
      _exit(99);  // must not get here
    }
    close(p[0]);
    int wstatus = wait_exit(pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        << (blocking ? "dos_key_echo" : "input status and wait") << ": " << wstatus;
  }
}


// The program's wait loop on a line that says nothing (none, a TCP peer
// that left, a command that ended) blocks: over a wall time of 1.5 s the
// child uses a small fraction of a second of processor time.
TEST(Console, WaitingOnASilentLineUsesAlmostNoProcessor) {
  int port = 0;
  int listener = listen_loopback(&port);
  const std::vector<std::vector<std::string>> lines = {
      {"--line", "none"},
      {"--line", "tcp:127.0.0.1:" + std::to_string(port)},
      {"--line", "exec:true"},
  };
  for (const auto& args : lines) {
    std::string name = args[1];
    Child c = spawn([args] {
      if (int rc = start_plain(args)) return rc;
      while (!bios_aux_status() && !dos_input_status()) platform_wait(true, true);
      if (!dos_input_status()) return 2;  // the line must not have delivered
      return dos_direct_io(0xFF) == 'k' ? 0 : 1;
    });
    if (args.size() && args[1].rfind("tcp:", 0) == 0) close(accept(listener, nullptr, nullptr));
    usleep(1500 * 1000);
    write_all(c.master, "k");
    rusage usage;
    int wstatus = wait_exit(c.pid, &usage);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << name << ": " << wstatus;
    double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(cpu, 0.3) << name << ": the wait spun";
  }
  close(listener);
}

}  // namespace
