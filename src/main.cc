#include "platform/platform.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  int status = 0;
  if (!platform_start(argc, argv, &status)) return status;
  status = quodle_main();
  platform_finish();
  return status;
}
