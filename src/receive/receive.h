#pragma once
#include <cstdint>

bool receive_command();
