// Calls every entry of server_line.h, for the backends that serve
// quodle-host's loop (server, fake); linked with contract_check.cc.
#include "platform/server_line.h"

void call_every_server_line_entry() {
  server_timer_start(1);
  server_timer_stop();
  server_line_gone();
  server_end_signal();
  server_line_idle();
  server_log_start(true);
  server_log_write("");
}
