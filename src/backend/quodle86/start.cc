// Program start and end for the real backend: options, the line, the
// terminal's raw mode, and its restoration on every way out (normal end,
// exit from anywhere, SIGTERM, SIGHUP, a stop with SIGTSTP, a crash).
//
// An end signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) is not acted on inside
// its handler: the handler notes it and wakes the program through a pipe
// that every blocking poll of the backend watches (backend/posix/end.cc). The next
// backend call that waits or looks for input (program_check_end) then ends the
// program in its normal context: the program's end routine
// (platform_on_end: the incoming file given up as SET INCOMPLETE says)
// runs, the terminal is restored, and the signal takes its default course,
// so the parent sees the program ended by it. A second end signal before
// that ends the program at once, as the first would have without this
// (terminal restored, command hung up, default course), for a program
// stuck in a write that never completes.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/quodle86/options.h"
#include "backend/quodle86/start.h"
#include "backend/quodle86/terminal.h"
#include "platform/platform.h"

namespace {

// Faults: the terminal is restored, then the earlier handler (the default,
// or a sanitizer's) deals with the fault when it recurs.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalLimit = 65;

struct sigaction previous[kSignalLimit];
bool started;
bool exit_hook_set;
int end_of_input_status;

// A second end signal: the terminal back and the command hung up at once.
void restore_at_once() {
  console_restore_now();
  line_hangup_now();
  tty_remove_lock();
}

void start_on_fault(int sig) {
  console_restore_now();
  line_hangup_now();
  tty_remove_lock();
  sigaction(sig, &previous[sig], nullptr);
}

// Stopped from outside: the shell gets its terminal back as it was, and the
// program its raw mode when it goes on.
void on_stop(int sig) {
  int saved_errno = errno;
  console_restore_now();
  signal(sig, SIG_DFL);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, sig);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  raise(sig);  // stops here until SIGCONT
  struct sigaction again = {};
  again.sa_handler = on_stop;
  sigaction(sig, &again, nullptr);
  console_raw_again();
  errno = saved_errno;
}

void catch_signal(int sig, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, &previous[sig]);
}

void start_install_handlers() {
  end_catch_signals(restore_at_once);
  for (int sig : kFaultSignals) catch_signal(sig, start_on_fault);
  catch_signal(SIGTSTP, on_stop);
  signal(SIGPIPE, SIG_IGN);  // a line whose peer left: write reports EPIPE
  // A file-size limit: the write reports EFBIG (the disk is full for this
  // program) instead of the program being killed in the middle of a file.
  signal(SIGXFSZ, SIG_IGN);
}

void remove_handlers() {
  end_release_signals();
  for (int sig : kFaultSignals) sigaction(sig, &previous[sig], nullptr);
  sigaction(SIGTSTP, &previous[SIGTSTP], nullptr);
  wait_release_window();
}

void at_exit() { platform_finish(); }

}  // namespace

bool platform_start(int argc, char** argv, int* status) {
  Options options;
  *status = 2;
  if (!parse_options(argc, argv, &options, files_map_drive)) return false;
  if (options.help || options.version) {
    fputs(options.help ? kUsageText : kVersionText, stdout);
    *status = 0;
    return false;
  }
  if (options.line.kind == LineKind::kBundled && !bundled_host_prepare(&options.line)) return false;
  signal(SIGPIPE, SIG_IGN);
  console_set_z100(options.z100);
  wait_watch_window();
  winsize size;
  console_window_size(&size);
  if (!line_open(options.line, &size)) {
    wait_release_window();
    return false;
  }
  if (!console_start()) {
    wait_line_finish();
    wait_release_window();
    return false;
  }
  console_set_eight_bit(options.eight_bit);
  start_install_handlers();
  if (!exit_hook_set) atexit(at_exit);
  exit_hook_set = true;
  started = true;
  *status = 0;
  return true;
}

void platform_finish() {
  if (!started) return;
  started = false;
  wait_console_finish();
  wait_line_finish();
  files_reset();
  remove_handlers();
}

void program_exit(int status) {
  end_run_routine();
  platform_finish();
  exit(status);
}

void platform_set_exit_status(int status) { end_of_input_status = status; }

void program_exit_at_end_of_input() { program_exit(end_of_input_status); }

void program_check_end() {
  int sig = end_signal_caught();
  if (sig == 0 || !started) return;
  end_run_routine();
  platform_finish();
  end_die_of(sig);
}
