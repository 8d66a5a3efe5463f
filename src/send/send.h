#pragma once
#include <cstdint>

bool send_command();

// Copies count bytes (0 to 255) from one buffer to another: a whole FCB, or
// a name with its extension.
void copy_bytes(const uint8_t* source, uint8_t* destination, uint8_t count);
