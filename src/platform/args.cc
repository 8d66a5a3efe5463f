#include "platform/args.h"

#include <cstdio>
#include <cstring>

int option_value(int argc, char** argv, int* i, const char* name, const char** value,
                 const char* program) {
  const char* arg = argv[*i];
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return 0;
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return 1;
  }
  if (arg[n] != '\0') return 0;
  if (*i + 1 >= argc) {
    fprintf(stderr, "%s: %s needs a value\nTry '%s --help'.\n", program, name, program);
    return -1;
  }
  *value = argv[++*i];
  return 1;
}
