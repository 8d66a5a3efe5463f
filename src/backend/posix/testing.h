// Test hooks of the posix backend: entries no program calls, for the tests
// that drive the file services and the lock files directly. Only tests (and
// the backend files that define these) include this header.
#pragma once

#include <cstdint>

// How many times the directories have been read so far.
uint32_t files_directory_reads();
// After `after_records` more records are written, every sequential write
// fails as with errno `error` (ENOSPC: disk full) until files_reset or a call
// with error 0.
void files_inject_write_fault(int after_records, int error);
// The lock directories to use instead (nullptr-terminated; nullptr for the
// usual ones). In a directory of its own a pty is locked as well.
void tty_set_lock_dirs(const char* const* dirs);
// How many times the waits' timer has rung in a wait (end.cc).
uint32_t end_alarm_rings();
