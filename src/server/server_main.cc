// quodle-host: serves a directory over the protocol on one line.
#include <cstdio>

#include "platform/server_line.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "backend/quodle-host/server_options.h"
#include "server/server.h"
#include "state/state.h"

int main(int argc, char** argv) {
  ServerOptions options;
  if (!parse_server_options(argc, argv, &options)) return 2;
  if (options.help || options.version) {
    fputs(options.help ? kServerUsageText : kServerVersionText, stdout);
    return 0;
  }
  reset_program_state();
  settings.bell = 0;
  settings.incomplete = 1;  // a file that cannot be finished is removed
  dos_set_dta(dta);
  files_set_policy(kServerFiles);
  if (!files_map_drive(0, options.dir)) return 2;
  server_config.dir = options.dir;
  server_config.timeout = options.timeout;
  server_config.tries = options.tries;
  // Ended by a signal in the middle of a transfer: its record says so, and
  // a file being received is removed, as for a transfer given up.
  platform_on_end(server_on_end);
  if (!server_line_open(options.line)) {
    server_line_close();
    return 2;
  }
  server_log_start(options.quiet);
  const int status = run_server();
  server_line_close();
  files_reset();
  return status;
}
