#include "receive/receive.h"
bool receive_command() { return false; }
