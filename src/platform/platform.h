// What the program asks of its machine: the console and file services of
// the disk operating system (named by their function numbers) and the
// auxiliary-port entries of the BIOS. Three backends keep all of it, chosen
// at link time: quodle86's (backend/quodle86: a terminal on stdin/stdout and
// a line that is a serial device, a TCP connection or a spawned command),
// quodle-host's (backend/quodle-host: a line and no console) and the tests' fake.
// The file services are one implementation for all (backend/posix).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Console ----------------------------------------------------------

// 01h: waits for a key, echoes it, gives its code.
uint8_t dos_key_echo();
// 02h: writes one character at the cursor; escape sequences reach the console.
void dos_display_char(uint8_t c);
// Writes a key exactly as dos_key_echo echoed it, so that a line of typed
// keys written again looks as it did while it was typed.
void dos_display_key(uint8_t key);
// 06h: with 0xFF reads a key without waiting (0 = no key, not echoed);
// any other value is written like 02h. Returns 0 after a write.
uint8_t dos_direct_io(uint8_t c);
// 09h: writes a NUL-terminated text unchanged, escape sequences included.
void dos_display_string(const char* text);
// 0Bh: true when a key is waiting.
bool dos_input_status();
// True when the terminal shows bytes 0x80-0xFF as text (--8bit), so that
// CONNECT may pass them on instead of clearing bit 7.
bool console_eight_bit();
// True when the keys come from a file or a pipe (batch use): a wait for the
// line leaves them unread, so that the command line being run ends before
// the next one is read.
bool dos_keys_scripted();
// True once keys from a file or a pipe have all been read and taken: none
// will come. A terminal's keys never end this way (its end ends the program).
bool dos_keys_ended();
// CONNECT's start and end: from the start the host's bytes reach the screen
// through dos_display_host_char, in the console's host mode (pass-through,
// or the Z-100 console's sequences rendered for this terminal, which the
// start sets up and the end restores, also when the program ends between).
void console_connect_start();
void console_connect_end();
// One byte from the host to the screen in CONNECT, apart from the program's
// own output and its translation: a host's unfinished sequence never holds
// the program's text, nor the program's the host's.
void dos_display_host_char(uint8_t c);
// The answer the console owes the host for what it showed (a cursor position
// report), at most `size` bytes into `out`, taken once; 0 when none.
size_t console_host_reply(uint8_t* out, size_t size);
// The key the user's terminal sends for its backarrow: its erase character,
// read when it was taken raw (DEL when it has none, or keys come scripted).
uint8_t console_erase_key();
// True the first time it is asked while the user's locale (LC_ALL, LC_CTYPE
// or LANG, the first set) names UTF-8 and the terminal was not said to show
// 8-bit bytes (--8bit): CONNECT then says once how to keep them.
bool console_tell_eight_bit();
// Writes at the cursor what the backend found wanting in the console at
// start (a terminal too small for the transfer screen), a line each ending
// in CR LF; nothing when all is well.
void dos_show_console_warnings();

// ---- Screen frames ----
// While a transfer runs, its screen is written in frames: the display holds
// the latest value of each field and writes what changed since the last
// frame when the console can take one, so that a slow terminal costs only
// its own frames. Meanwhile the console never waits for the terminal.
// The frames start; `write_held` writes what the display holds: the waits
// call it once a frame is due after dos_frame_held.
void dos_frames_start(void (*write_held)());
// The frames end: output is written and waited for as before.
void dos_frames_stop();
// True when a frame may be written now: the terminal took the last one and
// a frame interval has passed since it. Always true outside the frames.
bool dos_frame_due();
// A frame was written: it goes to the terminal now, never waited for.
void dos_frame_written();
// Changes are held: write_held is called once a frame is due.
void dos_frame_held();

// ---- Auxiliary port (the serial line) ----------------------------------

// The BIOS's configuration block of the auxiliary port. Only byte 4, the
// speed code, is interpreted; the rest is the line adapter's own.
constexpr int kAuxConfigSize = 17;
constexpr int kAuxBaudByte = 4;
// A line running at a speed the code table cannot name (115200, say) has
// this code in byte 4 and its speed in bits per second in bytes 0 to 3,
// low byte first.
constexpr uint8_t kAuxBaudOther = 0xFF;
constexpr int kAuxSpeedByte = 0;
inline uint32_t aux_config_bps(const uint8_t* block) {
  const uint8_t* b = block + kAuxSpeedByte;
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Hands one byte (parity already applied) to the line.
void bios_aux_output(uint8_t b);
// Hands `n` bytes (parity already applied) to the line and flushes them:
// a whole packet goes out in one write, before the caller does anything else.
void bios_aux_send(const uint8_t* bytes, uint16_t n);
// True when a received byte is waiting; consumes nothing.
bool bios_aux_status();
// The waiting byte, all 8 bits as received; call only after bios_aux_status.
uint8_t bios_aux_input();
// Every byte waiting as bios_aux_status finds them, without waiting: their
// count (0 when none) and *bytes pointing at them, valid until the next call
// into the line. bios_aux_consume(n) takes the first n of them, as n calls
// of bios_aux_input would.
uint16_t bios_aux_peek(const uint8_t** bytes);
void bios_aux_consume(uint16_t n);
// Drops every byte the line has delivered and nobody has read yet, buffered
// or still held by the operating system, without waiting. Called before the
// first packet of an exchange: nothing that arrived earlier is its reply.
void bios_aux_discard();
// Copies the line's 17-byte configuration block; byte 4 is the speed code.
void bios_aux_read_config(uint8_t* block);
// Sets the line from the block: it then runs at the speed byte 4 names.
void bios_aux_write_config(const uint8_t* block);
// Sends a break on the line; where the line cannot carry one, does nothing.
void send_break();
// True while the line's device is gone (a USB adapter unplugged): the line
// is silent until the device is back under its name, reopened as it was.
bool bios_aux_lost();
// True once the line has closed for good (a TCP peer that hung up, a command
// that ended, a pty slave whose far end closed) and every byte it delivered
// has been read: it will never deliver again. A lost device is not closed.
bool bios_aux_closed();

// ---- Waiting ------------------------------------------------------------

// Blocks until the line (when `line`) or the keyboard (when `keyboard`) has
// input, without using the processor. Pending output is flushed first.
// Callers poll the statuses above in their own order, then call this
// instead of spinning when neither had anything.
void platform_wait(bool line, bool keyboard);
// The next `count` bytes from the line belong together (the rest of a packet
// whose length has arrived); 0 when nothing is known. Where the line's speed
// is known and they trickle in, a wait for them may sleep for their time on
// the line, answering keys meanwhile, instead of waking for every byte.
void platform_expect_line_bytes(uint16_t count);
// platform_wait(true, false) for at most `ms` milliseconds: false when that
// time passed and the line has nothing.
bool platform_wait_line(int ms);
// A monotonic clock in milliseconds (it wraps), for bounds on waits.
uint32_t platform_clock_ms();
// True while the deadline of the backend's own timer has passed: quodle-host
// arms one for each read of a packet (platform/server_line.h), and a wait
// that outlasts it returns. The terminal backend has no timer: never.
bool platform_timed_out();

// ---- Files ---------------------------------------------------------------
// File control blocks of 37 bytes; records of 128 bytes through the disk
// transfer area. Results are the DOS codes the callers rely on.

enum : int {
  kFcbDrive = 0,        // 0 default, 1 = A
  kFcbName = 1,         // 8 bytes, blank-filled
  kFcbExt = 9,          // 3 bytes, blank-filled
  kFcbCurBlock = 12,    // 2 bytes
  kFcbRecSize = 14,     // 2 bytes
  kFcbFileSize = 16,    // 4 bytes, low word first
  kFcbReserved = 20,    // 12 bytes, the file services' own
  kFcbCurRecord = 32,   // 1 byte
  kFcbRandRecord = 33,  // 4 bytes
};

enum : uint8_t {
  kDosOk = 0,
  kDosFail = 0xFF,           // not found, no more entries, cannot create
  kDosDenied = 0x05,         // open: the file exists but cannot be opened
  kDosExists = 0x50,         // exclusive create: an entry has the name
  kDosWriteDiskFull = 1,     // sequential write: no room left
  kDosWriteFailed = 2,       // sequential write: any other failure
  kDosReadEof = 1,           // sequential read: no data
  kDosReadPartial = 3,       // sequential read: a short last record, padded
};

uint32_t fcb_file_size(const uint8_t* fcb);
void fcb_set_file_size(uint8_t* fcb, uint32_t size);

void dos_set_dta(uint8_t* dta);           // 1Ah
uint8_t dos_open(uint8_t* fcb);           // 0Fh: 0, 0xFF not found, kDosDenied
uint8_t dos_close(uint8_t* fcb);          // 10h: a created file takes the FCB's size
// A search reads the directory when it starts and answers search-next from
// what it read; a directory with more matching names than one read holds
// (16384, fewer for long names) is read again for each further part.
uint8_t dos_search_first(uint8_t* fcb);   // 11h: entry in the DTA
uint8_t dos_search_next(uint8_t* fcb);    // 12h: continues from the FCB's position
uint8_t dos_delete(uint8_t* fcb);         // 13h
// 14h: next record into the DTA; `got` (when given) receives the bytes read.
uint8_t dos_seq_read(uint8_t* fcb, uint16_t* got = nullptr);
uint8_t dos_seq_write(uint8_t* fcb);      // 15h: 0, 1 disk full, 2 other failure
uint8_t dos_create(uint8_t* fcb);         // 16h: 0 created empty and open, 0xFF failed

// Creates a file that replaces the file of the FCB's name only when it is
// kept: it is written under a temporary name in the same directory, and
// dos_close puts it in the old file's place (0xFF, and nothing replaced, when
// that fails). Until then the old file stays as it was. 0 or 0xFF.
uint8_t files_create_replacement(uint8_t* fcb);
// Creates the file of the FCB's name only where no entry has that name, in
// any case: the name is taken by this create succeeding, so that of several
// programs creating one name at once exactly one gets it, and nothing that
// exists is ever removed. 0 created empty and open, kDosExists when the name
// is taken, 0xFF on any other failure.
uint8_t files_create_new(uint8_t* fcb);
// quodle-host's incoming file: written under a temporary name that no
// search or open reaches, it takes a name only when dos_close keeps it: the
// first of the FCB's name and its ~1 to ~999 forms that no entry has (as
// files_name_taken says), by a rename that never replaces; the FCB then
// holds the name taken. dos_close fails (the file removed) when none is
// free. 0 or 0xFF.
uint8_t files_create_incoming(uint8_t* fcb);
// Puts into the FCB the first of its name and its ~1 to ~999 forms that no
// entry has; false (the FCB as it was) when all are taken.
bool files_free_name(uint8_t* fcb);
// Why the last create of any kind failed, as the system's text ("Permission
// denied"); "" after one that succeeded. Each first removes the temporary
// files that a killed program left in the directory (".q86-PID-N" whose
// writer's lock nobody holds any more).
const char* files_create_failure();
// Closes a file that is not kept: a replacement is removed and the file it
// would have replaced stays; any other file is closed and deleted.
uint8_t files_discard(uint8_t* fcb);

// Drive directories: drive 0 (the default) is the current directory until
// set; letters 1 to 26 find nothing until mapped. False (after a message
// to stderr) when the directory cannot be opened.
bool files_map_drive(uint8_t drive, const char* dir);
// Closes every file still open and forgets the mappings (tests, and exit).
void files_reset();

// What the file services do differently for the program they serve.
struct FilesPolicy {
  const char* program;  // the prefix of their messages
  // A name that does not fit 8.3 is served under its alias (names_alias);
  // a real 8.3 name wins over an alias, and of several names with the same
  // alias the first in byte order keeps it and the others take numbered
  // ones ("QUARTE~1.MAR"). Else 8.3 names only.
  bool serve_aliases;
  // dos_create never removes an existing entry: it fails when
  // files_name_taken. Else it replaces the entry.
  bool never_replace;
  // A last record the disk took only as far as its NUL filler counts as
  // written; a file that then proves cut short fails its close and, when
  // created, is removed. Else such a record fails as a full disk.
  bool accept_cut_filler;
};
// The program's policy, in force until another is set and after files_reset.
inline constexpr FilesPolicy kProgramFiles = {"quodle86", false, false, false};
// The host's: it serves long names and keeps no part of a file.
inline constexpr FilesPolicy kServerFiles = {"quodle-host", true, true, true};
void files_set_policy(const FilesPolicy& policy);
// True when any entry of the FCB's drive (of any kind) has the FCB's 8.3
// name as its own form or alias (a numbered one too), or the name is unusable.
bool files_name_taken(const uint8_t* fcb);
// True when a directory entry of any kind (file, directory, link) has the
// FCB's name, as dos_open looks it up.
bool files_entry_exists(const uint8_t* fcb);
// The directory entry (its full name) that dos_open would open for the
// FCB's name; false when none.
bool files_entry_name(const uint8_t* fcb, char* out, size_t size);
// What a listing shows of the entry the last search found for the FCB's
// name, from one look at it: the directory's own name (into `name`, `size`
// bytes), its size in `bytes`, and in `failure` why dos_open would refuse it
// (as files_open_failure says it), null when it would not. False when the
// entry has gone since the search.
bool files_found_entry(const uint8_t* fcb, char* name, size_t size, uint32_t* bytes, const char** failure);
// Why the last dos_open failed, as a short text ("Permission denied",
// "4 GiB or larger": a file's size must fit the FCB's 32 bits).
const char* files_open_failure();

// ---- Program end ----------------------------------------------------------

// The routine that gives up the program's work in progress when the backend
// ends the program itself: after SIGTERM, SIGHUP, SIGINT or SIGQUIT, or when
// the terminal goes away. It runs once, outside any signal handler, while
// the program waits for or looks for input, and before the terminal is
// restored and the files closed.
void platform_on_end(void (*routine)());
// The status the program ends with when the backend ends it at the end of
// its input (as EXIT would): 1 once a command has failed, else 0.
void platform_set_exit_status(int status);
