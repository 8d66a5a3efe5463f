#include "send/send.h"
bool send_command() { return false; }
