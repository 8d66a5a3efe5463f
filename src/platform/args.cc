/*
 * Options and ports are checked in place: a value is returned as a pointer into argv, never a
 * copy.
 */
#include "platform/args.h"

#include <cstdint>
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
  // Text left after `name` means a longer option, so --portal does not match --port.
  if (arg[n] != '\0') return 0;
  if (*i + 1 >= argc) {
    fprintf(stderr, "%s: %s needs a value\nTry '%s --help'.\n", program, name, program);
    return -1;
  }
  *value = argv[++*i];
  return 1;
}

bool valid_port_text(const char* text) {
  if (text[0] == '\0') return false;
  if (text[0] < '0' || text[0] > '9') return true;  // a service name
  uint32_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*c - '0');
    // Tested after each digit, so value peaks at 655359 and a long number cannot wrap 32 bits.
    if (value > 65535) return false;
  }
  return true;
}
