#include "terminal/connect.h"
bool connect_command() { return false; }
