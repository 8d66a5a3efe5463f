#pragma once
#include <cstdint>

bool send_command();
