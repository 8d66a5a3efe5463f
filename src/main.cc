// quodle86: the shell on the terminal backend.
#include "backend/quodle86/start.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  int status = 0;
  if (!platform_start(argc, argv, &status)) return status;
  // Ended by a signal or a lost terminal in the middle of a RECEIVE: the
  // file is given up as SET INCOMPLETE says, as a failed transfer would.
  platform_on_end(release_incoming_file);
  status = quodle_main();
  platform_finish();
  return status;
}
