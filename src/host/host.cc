#include "host/host.h"
bool finish_command() { return false; }
bool logout_command() { return false; }
bool bye_command() { return false; }
