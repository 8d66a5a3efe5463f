// The line's buffers and descriptors (line.cc): a serial device, a TCP
// connection or a command on a pty. Nothing here waits or ends the program:
// a write that would block and a line that closed are reported to the waits
// above (wait.cc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/quodle86/options.h"

struct winsize;

// Opens the line that `spec` names; a command's pty takes `size` (24 x 80
// when null). False after a message.
bool line_open(const LineSpec& spec, const winsize* size = nullptr);
// Restores a device, closes the line, ends a command's session and reaps
// it; what is still buffered for it is dropped (wait_line_finish flushes
// and drains first).
void line_release();
// Async-signal-safe: hangs up a spawned command.
void line_hangup_now();
// A command's pty (the bundled host, exec:) takes `size`: its foreground
// process gets SIGWINCH when that changed.
void line_follow_window(const winsize& size);

// ---- output ----
enum class LineWrite : uint8_t { kDone, kWrote, kBlocked };
// One write of what is buffered: kDone when nothing is left (or the line
// closed and the bytes were dropped), kBlocked when the peer takes nothing now.
LineWrite line_write();
void line_drop_output();
bool line_output_full();
// Adds what room allows of `n` bytes: the count taken (all of it on a
// closed line, which drops them).
size_t line_put(const uint8_t* bytes, size_t n);
// Output went out since the last read: its answer cannot be there yet.
bool line_sent();
bool line_is_open();
bool line_is_device();
// A device line: the block's speed is set / a break is sent (output flushed first).
bool line_config_sets_device(const uint8_t* block);
void line_set_speed(const uint8_t* block);
void line_send_break();

// ---- input ----
bool line_bytes_waiting();
// Nothing read is left to take: a read may refill the buffer.
bool line_input_taken();
uint8_t line_take_byte();
uint16_t line_peek(const uint8_t** bytes);
// Reads what the line has without waiting; a line whose peer left closes.
void line_fill();
void line_close();
// The descriptor to poll for input, or -1 when there is no line or it closed.
int line_poll_fd();
// Takes what the line has, after poll reported `revents` on it.
void line_read(short revents);
// While a device that went away is looked for: the longest a wait may
// block before the next attempt to open it (made here once it is due; 0
// when it is back). -1 when nothing is looked for.
int line_retry_timeout();
// A device line that is looked for again when it goes away: the descriptor
// to watch for a hang-up where the line is not read (at the prompt), else -1.
int line_hangup_fd();
// Poll reported a hang-up or an error on line_hangup_fd: the device is gone.
void line_hung_up();
// A device line with bytes due (see platform_expect_line_bytes) that come
// a few at a time: how long, in nanoseconds, to sleep for them watching the
// keyboard alone; else 0. After such a sleep line_read_after_sleep takes what
// came and notes whether the line keeps to its stated speed.
int64_t line_due_ns();
void line_read_after_sleep();

// ---- a command's drain at the end ----
// The command's side of its pty, opened to look at what it has not read
// yet; -1 when there is none to look at.
int line_command_pty();
bool line_command_ended();
// True while a process of the command's session is running rather than
// asleep (in a wait for its input, say): it may still be acting on what it
// read last. False when it cannot be told.
bool line_command_busy();
// Reads and drops a block the command sent; false at its end or an error.
bool line_drop_read();
