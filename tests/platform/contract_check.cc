// Calls every entry of platform.h, so that a backend missing one fails to
// link. Built against each backend (terminal, server, fake); never run with
// an argument by the build, since the entries would act on the terminal.
#include "platform/platform.h"

namespace {

// Empty because dos_frames_start and platform_on_end need only a routine of this signature to be
// given.
void end_routine() {}

// Return values are dropped, since a call needs only to compile and link here. An entry added to
// platform.h needs its own call in this list, or a backend without it would still link.
void call_every_entry() {
  uint8_t block[kAuxConfigSize] = {};
  uint8_t fcb[37] = {};
  uint8_t dta[128] = {};
  char name[16];
  uint16_t got;

  dos_key_echo();
  dos_display_char('a');
  dos_display_key('a');
  dos_direct_io(0xFF);
  dos_display_string("");
  dos_input_status();
  console_eight_bit();
  console_connect_start();
  dos_display_host_char('a');
  console_host_reply(block, sizeof block);
  console_connect_end();
  console_erase_key();
  console_tell_eight_bit();
  dos_keys_scripted();
  dos_keys_ended();
  dos_show_console_warnings();
  dos_frames_start(end_routine);
  dos_frame_due();
  dos_frame_written();
  dos_frame_held();
  dos_frames_stop();

  bios_aux_output(0);
  bios_aux_status();
  bios_aux_input();
  const uint8_t* waiting;
  // One statement covers both entries: the peek runs first, and its result limits the consume to
  // one byte, or to 0 when the peek returns zero.
  bios_aux_consume(bios_aux_peek(&waiting) ? 1 : 0);
  bios_aux_send(block, 1);
  bios_aux_discard();
  bios_aux_read_config(block);
  bios_aux_write_config(block);
  send_break();
  bios_aux_lost();
  bios_aux_closed();

  platform_wait(true, true);
  platform_expect_line_bytes(0);
  platform_wait_line(0);
  platform_clock_ms();
  platform_timed_out();

  // The inner call reads the size from the zeroed block and the outer one stores it back, so both
  // entries are referenced.
  fcb_set_file_size(fcb, fcb_file_size(fcb));
  dos_set_dta(dta);
  dos_open(fcb);
  dos_close(fcb);
  dos_search_first(fcb);
  dos_search_next(fcb);
  dos_delete(fcb);
  dos_seq_read(fcb, &got);
  dos_seq_write(fcb);
  dos_create(fcb);
  files_create_replacement(fcb);
  files_create_new(fcb);
  files_create_incoming(fcb);
  files_free_name(fcb);
  files_create_failure();
  files_discard(fcb);
  files_map_drive(0, ".");
  files_reset();
  files_set_policy(kProgramFiles);
  files_name_taken(fcb);
  files_entry_exists(fcb);
  files_entry_name(fcb, name, sizeof name);
  {
    uint32_t bytes;
    const char* failure;
    files_found_entry(fcb, name, sizeof name, &bytes, &failure);
  }
  files_open_failure();

  platform_on_end(end_routine);
  platform_set_exit_status(0);
}

}  // namespace

int main(int argc, char**) {
  // The test on argc is decided at run time, so the compiler must keep the calls and the linker
  // must resolve them, though a run without arguments skips them and returns 0.
  if (argc > 1) call_every_entry();
  return 0;
}
